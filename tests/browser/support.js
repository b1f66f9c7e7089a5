'use strict';
// Shared fixtures of the browser tests: the built server over temporary folders on a free
// loopback port, and Debian's Chromium driven through playwright-core.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const assert = require('node:assert/strict');

const repoRoot = path.resolve(__dirname, '..', '..');
const { chromium } = require(path.join(repoRoot, 'node_modules', 'playwright-core'));

const binary = path.resolve(process.env.TAVU_BINARY || path.join(repoRoot, 'build', 'tavu'));
const screenshotDir = process.env.TAVU_SCREENSHOT_DIR ||
  path.join(path.dirname(binary), 'test-output', 'screenshots');

function findChromium() {
  const configured = process.env.TAVU_CHROMIUM;
  if (configured) return configured;
  const names = ['chromium', 'chromium-browser'];
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch (e) {
        // not here
      }
    }
  }
  if (fs.existsSync('/usr/bin/chromium')) return '/usr/bin/chromium';
  throw new Error('chromium not found on PATH; set TAVU_CHROMIUM');
}

async function launchBrowser() {
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await chromium.launch({ executablePath: findChromium(), headless: true, args });
  // The browser's version goes into the log once, so that a failure after a package update
  // names what it ran on.
  if (!launchBrowser.told) {
    launchBrowser.told = true;
    console.log(`# chromium ${browser.version()} (${findChromium()})`);
  }
  return browser;
}

// A port that is free on every address: the server probes and listens on all of them, so a
// port that is only free on loopback is not good enough.
function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    sock.once('connect', () => { sock.destroy(); resolve(true); });
    sock.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function makeTree(root, tree) {
  for (const [name, content] of Object.entries(tree)) {
    const p = path.join(root, name);
    if (content !== null && typeof content === 'object' && !Buffer.isBuffer(content)) {
      fs.mkdirSync(p, { recursive: true });
      makeTree(p, content);
    } else {
      fs.writeFileSync(p, content);
    }
  }
}

const CRC_TABLE = (() => {
  const table = new Int32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c;
  }
  return table;
})();

function crc32(buf) {
  let c = -1;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}

// A real PNG picture (8-bit RGB) whose pixel (x, y) is colour(x, y) = [r, g, b].
function pngPicture(width, height, colour) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'latin1');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bits per sample
  header[9] = 2; // RGB
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const at = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) {
      const [r, g, b] = colour(x, y);
      rows[at + 1 + x * 3] = r;
      rows[at + 2 + x * 3] = g;
      rows[at + 3 + x * 3] = b;
    }
  }
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

// A WAV file of a 440 Hz tone: 16-bit mono at 8000 samples a second.
function wavTone(seconds) {
  const rate = 8000;
  const samples = Math.round(rate * seconds);
  const out = Buffer.alloc(44 + samples * 2);
  out.write('RIFF', 0, 'latin1');
  out.writeUInt32LE(36 + samples * 2, 4);
  out.write('WAVEfmt ', 8, 'latin1');
  out.writeUInt32LE(16, 16);
  out.writeUInt16LE(1, 20); // PCM
  out.writeUInt16LE(1, 22); // mono
  out.writeUInt32LE(rate, 24);
  out.writeUInt32LE(rate * 2, 28);
  out.writeUInt16LE(2, 32);
  out.writeUInt16LE(16, 34);
  out.write('data', 36, 'latin1');
  out.writeUInt32LE(samples * 2, 40);
  for (let i = 0; i < samples; i++) {
    out.writeInt16LE(Math.round(8000 * Math.sin(2 * Math.PI * 440 * i / rate)), 44 + i * 2);
  }
  return out;
}

// Starts the built server. shares: {name: tree} (one or more shared directories);
// args: extra flags such as --rule; config: text of a configuration file.
async function startServer({ shares, args = [], config } = {}) {
  const top = fs.mkdtempSync(path.join(os.tmpdir(), 'tavu-browser-'));
  const home = path.join(top, 'home');
  fs.mkdirSync(home);
  // The server's temporary files (thumbnails, archives) stay in the test's folder.
  const tmp = path.join(top, 'tmp');
  fs.mkdirSync(tmp);
  const roots = [];
  for (const [name, tree] of Object.entries(shares || { share: {} })) {
    const root = path.join(top, name);
    fs.mkdirSync(root, { recursive: true });
    makeTree(root, tree);
    roots.push(root);
  }
  const port = await freePort();
  const flags = ['--path=' + roots.join('|'), '--port=' + port, ...args];
  if (config !== undefined) {
    const file = path.join(top, 'tavu.ini');
    fs.writeFileSync(file, config);
    flags.push('--file=' + file);
  }
  const child = spawn(binary, flags, {
    cwd: top,
    env: { ...process.env, HOME: home, TMPDIR: tmp },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  let failed = null;
  const exited = new Promise((r) => {
    child.once('exit', r);
    child.once('error', (e) => { failed = e; r(); });
  });
  let ready = false;
  for (let i = 0; i < 250 && child.exitCode === null && !failed; i++) {
    if (out.includes('- Webdav addresses:') && await canConnect(port)) {
      ready = true;
      break;
    }
    await sleep(40);
  }
  if (!ready) {
    if (!failed) child.kill('SIGKILL');
    await exited;
    fs.rmSync(top, { recursive: true, force: true });
    throw new Error(`server ${binary} did not start: ${failed || ''}\n${out}`);
  }
  return {
    url: `http://127.0.0.1:${port}/`,
    port,
    roots,
    root: roots[0],
    output: () => out,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGKILL');
        await exited;
      }
      fs.rmSync(top, { recursive: true, force: true });
    },
  };
}

// A page that fails the test on script errors and records every browser alert.
async function openPage(browser, url, { width = 1280, height = 900, storage, userAgent, colorScheme } = {}) {
  const context = await browser.newContext({
    viewport: { width, height },
    acceptDownloads: true,
    locale: 'zh-CN',
    userAgent,
    colorScheme: colorScheme || 'light',
  });
  if (storage) {
    await context.addInitScript((items) => {
      if (!window.sessionStorage.getItem('tavu-test-seeded')) {
        for (const [k, v] of Object.entries(items)) window.localStorage.setItem(k, v);
        window.sessionStorage.setItem('tavu-test-seeded', '1');
      }
    }, storage);
  }
  const page = await context.newPage();
  page.errors = [];
  page.alerts = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('dialog', async (d) => {
    page.alerts.push(d.message());
    await d.dismiss();
  });
  if (url) await gotoList(page, url);
  return page;
}

// Logs the page's browser context in through the API, for tests about what an account sees
// rather than about the login dialog; the next listing the page loads is the account's.
async function logIn(page, url, user, pwd) {
  const res = await page.context().request.post(url + 'tavu/session', { multipart: { user, pwd } });
  assert.equal(res.status(), 201, `login of ${user}: ${await res.text()}`);
}

// Loads a page address and waits until the listing that the load started has been drawn.
async function gotoList(page, url) {
  await listedBy(page, () => page.goto(url));
}

// The listing that comes next: call it before the action that starts one, await it after.
// It resolves once the answer to the page's next request whose address contains `what`
// (the folder listing by default, '/tavu/search' for the server search) has arrived and the
// page has drawn it; `what` may also be a test of the answer itself. Waiting only for "a
// listing is shown" would pass on the listing from before the action.
function nextListing(page, what = '/tavu/files?') {
  const match = typeof what === 'function' ? what : (r) => r.url().includes(what);
  return page.waitForResponse(match).then(() => waitListed(page));
}

// Runs `action` and waits for the listing it starts.
async function listedBy(page, action, what) {
  const listed = nextListing(page, what);
  await action();
  await listed;
}

// Waits until no listing is loading or fading in. On its own it says nothing about which
// listing is shown: after an action that lists, use listedBy or nextListing.
async function waitListed(page) {
  await page.waitForFunction(() => {
    const body = document.getElementById('filelist');
    return body && !body.querySelector('.loadingTr') && window.jQuery && !window.jQuery.active &&
      !window.jQuery(':animated').length;
  });
}

// Polls `check` (a function of the test's own state, such as page.alerts) until it holds.
async function until(check, what, timeout = 10000) {
  const end = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// The names of the table rows in their order on the page.
async function rowNames(page) {
  return page.$$eval('#filelist tr.fileitemTr .fileLink', (links) => links.map((a) => a.textContent));
}

async function breadcrumbTexts(page) {
  return page.$$eval('#breadcrumb > li', (items) => items.map((li) => li.textContent.trim()));
}

function row(page, name) {
  return page.locator('#filelist tr.fileitemTr').filter({
    has: page.locator('.fileLink', { hasText: new RegExp('^' + escapeRegExp(name) + '$') }),
  });
}

function escapeRegExp(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// Waits until a jquery-confirm dialog shows exactly this text; fails naming what is shown.
async function expectDialog(page, text) {
  const box = page.locator('.jconfirm-box .jconfirm-content').filter({
    hasText: new RegExp('^\\s*' + escapeRegExp(text) + '\\s*$'),
  });
  try {
    await box.first().waitFor({ timeout: 10000 });
  } catch (e) {
    const shown = await page.$$eval('.jconfirm-box .jconfirm-content', (els) => els.map((el) => el.innerText));
    assert.fail(`no dialog "${text}"; shown: ${JSON.stringify(shown)}`);
  }
}

async function closeDialogs(page) {
  await page.evaluate(() => {
    if (window.jconfirm && window.jconfirm.instances) {
      window.jconfirm.instances.slice().forEach((d) => d.close());
    }
  });
  await page.waitForFunction(() => !document.querySelector('.jconfirm'));
}

async function screenshot(page, name) {
  fs.mkdirSync(screenshotDir, { recursive: true });
  const file = path.join(screenshotDir, name + '.png');
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// axe-core, as npm installed it, checks the page as it is: the violations of impact
// "serious" or "critical", each as "rule (impact): what, where".
const axePath = path.join(repoRoot, 'node_modules', 'axe-core', 'axe.min.js');

async function axeViolations(page, { exclude = [], disableRules = [] } = {}) {
  if (!(await page.evaluate(() => !!window.axe))) await page.addScriptTag({ path: axePath });
  const found = await page.evaluate(async ([skip, rules]) => {
    const off = {};
    for (const r of rules) off[r] = { enabled: false };
    const res = await window.axe.run({ include: [document], exclude: skip.map((s) => [s]) },
      { resultTypes: ['violations'], rules: off });
    return res.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.help}; ` +
        v.nodes.slice(0, 8).map((n) => n.target.join(' ') + (n.failureSummary ? ' [' +
          n.failureSummary.replace(/\s+/g, ' ').slice(0, 200) + ']' : '')).join(' | '));
  }, [exclude, disableRules]);
  return found;
}

// Presses Tab until the focus is on an element matching `selector`; fails after `max` keys.
// Only the keyboard moves the focus here.
async function tabTo(page, selector, { max = 150, back = false } = {}) {
  for (let i = 0; i < max; i++) {
    if (await page.evaluate((sel) => !!document.activeElement && document.activeElement.matches(sel), selector)) {
      return;
    }
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
  }
  const at = await page.evaluate(() => document.activeElement && document.activeElement.outerHTML.slice(0, 120));
  assert.fail(`Tab did not reach ${selector} in ${max} keys; the focus is on ${at}`);
}

// The focused element draws a ring the eye can find: an outline of two pixels or more.
async function focusRing(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    const style = getComputedStyle(el);
    return style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2;
  });
}

// Waits until the in-page filter shows the rows for `text`: it runs once typing pauses.
async function filterShown(page, text) {
  await page.waitForFunction((want) => {
    const items = document.querySelectorAll('#breadcrumb > li');
    const last = items[items.length - 1];
    return last && last.textContent.trim() === '搜索"' + want + '"结果';
  }, text);
}

function noErrors(page) {
  assert.deepEqual(page.errors, [], 'script errors on the page');
}

module.exports = {
  assert,
  axeViolations,
  filterShown,
  focusRing,
  tabTo,
  breadcrumbTexts,
  closeDialogs,
  expectDialog,
  gotoList,
  launchBrowser,
  listedBy,
  logIn,
  makeTree,
  nextListing,
  noErrors,
  openPage,
  pngPicture,
  row,
  rowNames,
  screenshot,
  screenshotDir,
  sleep,
  startServer,
  until,
  waitListed,
  wavTone,
};
