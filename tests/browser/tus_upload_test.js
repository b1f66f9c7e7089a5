'use strict';
// A large upload through the resumable protocol against the server's /tavu/tus/: the line is
// cut in the middle and the upload goes on by itself, then the page is reloaded and the same
// file, chosen again, goes on from where the server is. The stored file is the source.

const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { test, before, after } = require('node:test');
const t = require('./support');

const { assert } = t;
let server;
let browser;
let scratch;
let line;

// The page talks to the server through this relay on loopback, whose connections the test
// can cut in the middle of a request: the browser then sees its line go down and the server
// a body broken off, as with a Wi-Fi drop. (Emulating offline in the browser would not do:
// it lets a request already under way finish.)
async function startRelay(port) {
  const pairs = new Set();
  let downUntil = 0;
  const relay = net.createServer((client) => {
    // While the line is down, nothing gets through (the browser would otherwise send the cut
    // request again at once on a new connection, unseen by the page).
    if (Date.now() < downUntil) {
      client.destroy();
      return;
    }
    const upstream = net.connect(port, '127.0.0.1');
    const pair = [client, upstream];
    pairs.add(pair);
    const end = () => {
      client.destroy();
      upstream.destroy();
      pairs.delete(pair);
    };
    for (const sock of pair) {
      sock.on('error', end);
      sock.on('close', end);
    }
    client.pipe(upstream);
    upstream.pipe(client);
  });
  await new Promise((resolve) => relay.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${relay.address().port}/`,
    // Breaks every connection, and takes new ones only after `ms`.
    cut(ms) {
      downUntil = Date.now() + ms;
      for (const [a, b] of pairs) {
        a.destroy();
        b.destroy();
      }
      pairs.clear();
    },
    close: () => new Promise((resolve) => { relay.close(resolve); for (const [a, b] of pairs) { a.destroy(); b.destroy(); } }),
  };
}

before(async () => {
  server = await t.startServer({ shares: { share: { docs: {} } } });
  line = await startRelay(server.port);
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tavu-browser-tus-'));
  browser = await t.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (line) await line.close();
  if (server) await server.stop();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

// The share of the large row's bar, 0 to 100; -1 while there is no running bar.
async function barPercent(page) {
  return page.evaluate(() => {
    const bar = document.querySelector('#progressModal .uploadRow .progress-bar.active');
    const m = bar && /^(\d+)%$/.exec(bar.textContent);
    return m ? Number(m[1]) : -1;
  });
}

// Slows the page's uploads so that the middle of one can be met.
async function throttle(page, bytesPerSecond) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: bytesPerSecond,
  });
  return cdp;
}

test('a large upload goes on after a cut line and after a reload, and arrives whole', async () => {
  // A file on disk, so that choosing it again after the reload gives the same file.
  const source = path.join(scratch, 'film.bin');
  const content = crypto.randomBytes(9 * 1024 * 1024);
  fs.writeFileSync(source, content);
  const stored = path.join(server.root, 'docs', 'film.bin');

  const page = await t.openPage(browser, line.url + '#/docs');
  await page.waitForFunction(() => window.tus && window.tus.isSupported);
  const seen = [];
  page.on('request', (r) => {
    if (!r.url().includes('/tavu/tus/')) return;
    seen.push({ method: r.method(), offset: r.headers()['upload-offset'] });
  });
  const slow = await throttle(page, 1024 * 1024);
  await page.setInputFiles('#uploadFileInput', source);
  await t.until(async () => (await barPercent(page)) >= 15, 'a sixth of the upload', 30000);

  // The line breaks in the middle of a PATCH, for a second and a half.
  line.cut(1500);
  await t.until(async () => (await barPercent(page)) >= 50, 'half of the upload after the cut', 60000);
  const afterCut = seen.filter((r) => r.method === 'PATCH');
  assert.ok(afterCut.length >= 2, `the cut PATCH was followed by another: ${JSON.stringify(seen)}`);
  assert.ok(Number(afterCut[afterCut.length - 1].offset) > 0, `it went on from the server's offset: ${JSON.stringify(seen)}`);
  assert.equal(fs.existsSync(stored), false, 'nothing under the final name before the last byte');

  // A reload in the middle; the same file chosen again goes on without a new creation.
  seen.length = 0;
  await t.listedBy(page, () => page.reload());
  await page.waitForFunction(() => window.tus && window.tus.isSupported);
  const listed = t.nextListing(page);
  await page.setInputFiles('#uploadFileInput', source);
  await page.locator('#progressModal .uploadDone').waitFor({ timeout: 60000 });
  await listed;
  await slow.detach();
  assert.deepEqual(seen.filter((r) => r.method === 'POST'), [], `resumed, not created again: ${JSON.stringify(seen)}`);
  const patches = seen.filter((r) => r.method === 'PATCH');
  assert.ok(patches.length >= 1 && Number(patches[0].offset) > 0, JSON.stringify(seen));

  assert.ok(fs.readFileSync(stored).equals(content), 'the stored file is the source');
  assert.ok((await t.rowNames(page)).includes('film.bin'));
  // Done: the page keeps no address of it for a later resumption.
  const kept = await page.evaluate(() => Object.keys(window.localStorage).filter((k) => k.indexOf('tus::') === 0));
  assert.deepEqual(kept, []);
  const leftovers = fs.readdirSync(path.join(server.root, 'docs')).filter((n) => n !== 'film.bin');
  assert.deepEqual(leftovers, [], 'no temporary file stays');
  t.noErrors(page);
  await page.context().close();
});
