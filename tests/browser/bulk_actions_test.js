'use strict';
// Acting on a selection through the server: moving and copying by the target dialog, and the
// download of a selection as one archive.

const fs = require('node:fs');
const path = require('node:path');
const { test, before, after } = require('node:test');
const t = require('./support');

const { assert } = t;
let server;
let browser;

before(async () => {
  server = await t.startServer({
    shares: {
      one: {
        moving: {
          'mv #%&.txt': 'moved',
          'clash.txt': 'mine',
          box: { 'inner.txt': 'inner' },
          target: { 'clash.txt': 'theirs' },
        },
        copying: { 'cp.txt': 'copied', tree: { 'leaf.txt': 'leaf' } },
        dl: { 'a.txt': 'alpha', pack: { 'p1.txt': 'one', deep: { 'p2.txt': 'two' } }, 'other.txt': 'no' },
      },
      two: {},
    },
    args: ['--rule=::r|alice:pw:rwd'],
  });
  browser = await t.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function pageAs(user, hash) {
  const page = await t.openPage(browser);
  await t.logIn(page, server.url, user, 'pw');
  await t.gotoList(page, server.url + hash);
  return page;
}

function box(page, name) {
  return t.row(page, name).locator('.selectBox');
}

function dialogButton(page, text) {
  return page.locator('.jconfirm-box .jconfirm-buttons button', { hasText: text });
}

async function openFolder(page, name) {
  const item = name === '..' ? page.locator('.targetList .targetUp')
    : page.locator('.targetList .targetFolder', { has: page.locator('.targetName', { hasText: new RegExp('^' + name + '$') }) });
  await t.listedBy(page, () => item.click());
}

function tree(dir) {
  const out = {};
  for (const name of fs.readdirSync(dir).sort()) {
    const p = path.join(dir, name);
    out[name] = fs.statSync(p).isDirectory() ? tree(p) : fs.readFileSync(p, 'utf8');
  }
  return out;
}

// The names in a zip archive, from its central directory (zip64 end records included).
function zipNames(buf) {
  const end = buf.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  assert.ok(end >= 0, 'no end of central directory');
  let count = buf.readUInt16LE(end + 10);
  let offset = buf.readUInt32LE(end + 16);
  if (offset === 0xffffffff || count === 0xffff) {
    const record = Number(buf.readBigUInt64LE(end - 20 + 8));
    assert.equal(buf.readUInt32LE(record), 0x06064b50, 'zip64 end record');
    count = Number(buf.readBigUInt64LE(record + 32));
    offset = Number(buf.readBigUInt64LE(record + 48));
  }
  const names = [];
  for (let i = 0; i < count; i++) {
    assert.equal(buf.readUInt32LE(offset), 0x02014b50, 'central directory entry');
    const nameLength = buf.readUInt16LE(offset + 28);
    const extra = buf.readUInt16LE(offset + 30);
    const comment = buf.readUInt16LE(offset + 32);
    names.push(buf.toString('utf8', offset + 46, offset + 46 + nameLength));
    offset += 46 + nameLength + extra + comment;
  }
  return names;
}

test('moving by the dialog: one request, the clash reported, the rest moved', async () => {
  const page = await pageAs('alice', '#/one/moving');
  for (const name of ['mv #%&.txt', 'box', 'clash.txt']) await box(page, name).click();
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST') posts.push(r.url().replace(/.*\/tavu\//, '')); });
  await t.listedBy(page, () => page.click('#moveSelBtn'));
  await openFolder(page, 'target');
  assert.equal(await page.innerText('.targetPath'), '目标目录：/one/moving/target');
  await t.listedBy(page, () => dialogButton(page, '选择此目录').click());
  await page.locator('.bulkFailList li').first().waitFor();
  assert.equal((await page.innerText('.jconfirm-box .jconfirm-title')).trim(), '移动失败');
  const failed = await page.$$eval('.bulkFailList li', (lis) => lis.map((li) => li.textContent));
  assert.equal(failed.length, 1, JSON.stringify(failed));
  assert.match(failed[0], /^clash\.txt：\S/);
  assert.deepEqual(posts, ['move']);
  assert.deepEqual(tree(path.join(server.root, 'moving')), {
    'clash.txt': 'mine',
    target: { box: { 'inner.txt': 'inner' }, 'clash.txt': 'theirs', 'mv #%&.txt': 'moved' },
  });
  assert.deepEqual(await t.rowNames(page), ['target', 'clash.txt']);
  assert.equal(await page.isVisible('#selectionBar'), false);
  t.noErrors(page);
  await page.context().close();
});

test('copying by the dialog into another share keeps the originals', async () => {
  const page = await pageAs('alice', '#/one/copying');
  await box(page, 'cp.txt').click();
  await box(page, 'tree').click();
  await t.listedBy(page, () => page.click('#copySelBtn'));
  await openFolder(page, '..');
  await openFolder(page, '..');
  await openFolder(page, 'two');
  await t.listedBy(page, () => dialogButton(page, '选择此目录').click());
  await t.expectDialog(page, '已复制 2 项');
  const copied = { 'cp.txt': 'copied', tree: { 'leaf.txt': 'leaf' } };
  assert.deepEqual(tree(server.roots[1]), copied);
  assert.deepEqual(tree(path.join(server.root, 'copying')), copied);
  t.noErrors(page);
  await page.context().close();
});

test('the selection downloads as one archive named after the folder', async () => {
  const page = await pageAs('alice', '#/one/dl');
  await box(page, 'a.txt').click();
  await box(page, 'pack').click();
  const downloading = page.waitForEvent('download');
  await page.click('#dlSelBtn');
  const download = await downloading;
  assert.equal(download.suggestedFilename(), 'dl.zip');
  const names = zipNames(fs.readFileSync(await download.path())).filter((n) => !n.endsWith('/'));
  assert.deepEqual(names.sort(), ['a.txt', 'pack/deep/p2.txt', 'pack/p1.txt']);
  // The page stays where it was, with its selection.
  assert.equal(await page.innerText('#selectionCount'), '已选 2 项');
  t.noErrors(page);
  await page.context().close();
});
