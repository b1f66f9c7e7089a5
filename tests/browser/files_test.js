'use strict';
// Changing files from the page: uploads, new folder, new text, rename, delete, the editor,
// the QR dialog, and names that look like markup.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test, before, after } = require('node:test');
const t = require('./support');

const { assert } = t;
let server;
let browser;
let scratch;

const XSS_NAME = '<img src=x onerror=alert(1)>.txt';

// Files the editor changes in the same way (a "!" after the first line, then a new line
// "new"), with the bytes each must have on disk afterwards: the style of the first line end.
const LINE_END_CASES = [
  ['lf.sh', '#!/bin/sh\necho é 第一\n', '#!/bin/sh!\nnew\necho é 第一\n'],
  ['crlf.bat', '@echo off\r\necho é 第一\r\n', '@echo off!\r\nnew\r\necho é 第一\r\n'],
  ['mixed-lf.txt', 'one\ntwo\r\nthree\n', 'one!\nnew\ntwo\nthree\n'],
  ['mixed-crlf.txt', 'one\r\ntwo\nthree\r\n', 'one!\r\nnew\r\ntwo\r\nthree\r\n'],
  ['cr.txt', 'one\rtwo\r', 'one!\rnew\rtwo\r'],
  // Nothing to go by: CR LF.
  ['single.txt', 'one', 'one!\r\nnew'],
  // The byte order mark the text area never shows stays.
  ['bom.txt', '\uFEFFone\r\ntwo\r\n', '\uFEFFone!\r\nnew\r\ntwo\r\n'],
];
// "你好" in GBK: not UTF-8.
const GBK_TEXT = Buffer.from([0xc4, 0xe3, 0xba, 0xc3, 0x0a]);

before(async () => {
  server = await t.startServer({
    shares: {
      share: {
        docs: { 'a.txt': 'hello\nworld\n', 'keep.txt': 'old content' },
        ends: Object.fromEntries(LINE_END_CASES.map(([name, before]) => [name, before])),
        other: { 'gbk.txt': GBK_TEXT },
        [XSS_NAME]: '<script>window.__xss = 1</script><img src=x onerror="window.__xss=2">',
      },
    },
  });
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'tavu-browser-files-'));
  browser = await t.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

function onDisk(...parts) {
  return path.join(server.root, ...parts);
}

// Slows the page's uploads down so that progress and cancelling can be seen.
async function throttleUploads(page, bytesPerSecond) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: bytesPerSecond,
  });
  return cdp;
}

async function uploadRows(page) {
  return page.$$eval('#progressModal .uploadRow', (rows) => rows.map((r) => [
    r.querySelector('.uploadFileName').textContent,
    r.querySelector('.progress-bar').textContent,
  ]));
}

async function footerText(page) {
  return (await page.innerText('#progressModal .uploadFooterBtn')).trim();
}

test('several files upload at once with progress, then the dialog closes', async () => {
  const page = await t.openPage(browser, server.url + '#/docs');
  // Records the order in which the page fills its form bodies.
  await page.evaluate(() => {
    window.__fields = [];
    const append = FormData.prototype.append;
    FormData.prototype.append = function (name, ...rest) {
      window.__fields.push(name);
      return append.call(this, name, ...rest);
    };
  });
  const cdp = await throttleUploads(page, 2 * 1024 * 1024);
  const big = Buffer.alloc(3 * 1024 * 1024, 'z');
  const listed = t.nextListing(page);
  await page.setInputFiles('#uploadFileInput', [
    { name: 'one.txt', mimeType: 'text/plain', buffer: Buffer.from('first') },
    { name: 'two 2#&%.bin', mimeType: 'application/octet-stream', buffer: big },
  ]);
  await page.locator('#progressModal').waitFor({ state: 'visible' });
  assert.equal(await footerText(page), '取消');
  // The bar of the large file shows whole percentages while it runs.
  await page.waitForFunction(() => {
    const rows = document.querySelectorAll('#progressModal .uploadRow .progress-bar');
    return rows.length === 2 && /^\d+%$/.test(rows[1].textContent) && rows[1].textContent !== '0%';
  });
  const sizeText = await page.locator('#progressModal .uploadRow').nth(1).locator('.uploadSize').innerText();
  assert.equal(sizeText.trim(), '(3M)');
  await page.waitForFunction(() => document.querySelectorAll('#progressModal .uploadDone').length === 2,
    null, { timeout: 20000 });
  assert.deepEqual(await uploadRows(page), [['one.txt', '上传成功'], ['two 2#&%.bin', '上传成功']]);
  assert.equal(await footerText(page), '关闭');
  await cdp.detach();
  // No error row: the dialog closes itself and the listing shows the new files.
  await page.locator('#progressModal').waitFor({ state: 'hidden', timeout: 5000 });
  await listed;
  assert.deepEqual(await t.rowNames(page), ['a.txt', 'keep.txt', 'one.txt', 'two 2#&%.bin']);
  assert.equal(fs.readFileSync(onDisk('docs', 'one.txt'), 'utf8'), 'first');
  assert.ok(fs.readFileSync(onDisk('docs', 'two 2#&%.bin')).equals(big));
  // The folder field goes before the file part, so the server can judge it first.
  assert.deepEqual(await page.evaluate(() => window.__fields), ['folder', 'file', 'folder', 'file']);
  // The picker is reset, so the same file can be chosen again.
  assert.equal(await page.$eval('#uploadFileInput', (i) => i.value), '');
  t.noErrors(page);
  await page.context().close();
});

test('a running upload shows its speed and time left, several files a total', async () => {
  const page = await t.openPage(browser, server.url + '#/docs');
  const cdp = await throttleUploads(page, 256 * 1024);
  const listed = t.nextListing(page);
  await page.setInputFiles('#uploadFileInput', [
    { name: 'tiny.txt', mimeType: 'text/plain', buffer: Buffer.from('tiny') },
    { name: 'paced.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(1024 * 1024, 'p') },
  ]);
  // The speed needs a second of progress; the time left follows from it.
  const running = await page.waitForFunction(() => {
    const rows = document.querySelectorAll('#progressModal .uploadRow');
    const total = document.querySelector('#progressModal .uploadTotal');
    if (rows.length !== 2 || !total || !rows[1].querySelector('.progress-bar.active')) return null;
    const text = (el, sel) => el.querySelector(sel).textContent;
    const got = {
      speed: text(rows[1], '.uploadSpeed'), left: text(rows[1], '.uploadLeft'),
      label: text(total, '.uploadTotalLabel'), bytes: text(total, '.uploadTotalBytes'),
      totalSpeed: text(total, '.uploadSpeed'), totalLeft: text(total, '.uploadLeft'),
    };
    return got.left && got.totalLeft ? got : null;
  }, null, { timeout: 15000 });
  const seen = await running.jsonValue();
  assert.match(seen.speed, /^\d+(\.\d)? (B|KB|MB)\/s$/);
  assert.match(seen.left, /^剩余 (\d+分)?\d+秒$/);
  assert.equal(seen.label, '总计');
  assert.match(seen.bytes, /^\d+(\.\d)? (B|KB|MB) \/ 1\.0 MB$/);
  assert.match(seen.totalSpeed, /^\d+(\.\d)? (B|KB|MB)\/s$/);
  assert.match(seen.totalLeft, /^剩余 (\d+分)?\d+秒$/);
  // The total row is no upload row: what the rows say stays as it was.
  await page.waitForFunction(() => document.querySelectorAll('#progressModal .uploadDone').length === 2,
    null, { timeout: 20000 });
  assert.deepEqual(await uploadRows(page), [['tiny.txt', '上传成功'], ['paced.bin', '上传成功']]);
  assert.equal(await page.innerText('#progressModal .uploadTotal .uploadTotalBytes'), '1.0 MB / 1.0 MB');
  assert.equal(await page.innerText('#progressModal .uploadTotal .progress-bar'), '100%');
  await cdp.detach();
  await page.locator('#progressModal').waitFor({ state: 'hidden', timeout: 5000 });
  await listed;

  // One file has no total.
  const again = t.nextListing(page);
  await page.setInputFiles('#uploadFileInput', [
    { name: 'alone.txt', mimeType: 'text/plain', buffer: Buffer.from('alone') },
  ]);
  await page.locator('#progressModal .uploadDone').waitFor();
  assert.equal(await page.locator('#progressModal .uploadTotal').count(), 0);
  await again;
  t.noErrors(page);
  await page.context().close();
});

test('the time left and the sizes read as the page writes them', async () => {
  const page = await t.openPage(browser, server.url + '#/docs');
  const cases = [
    ['duration', 0.2, '1秒'], ['duration', 59, '59秒'], ['duration', 80, '1分20秒'],
    ['duration', 3599, '59分59秒'], ['duration', 3720, '1小时2分'], ['duration', 90061, '25小时1分'],
    ['bytes', 0, '0 B'], ['bytes', 1023, '1023 B'], ['bytes', 1024, '1.0 KB'],
    ['bytes', 12.3 * 1024 * 1024, '12.3 MB'], ['bytes', 5 * 1024 ** 4, '5.0 TB'],
  ];
  const got = await page.evaluate((all) => all.map(([kind, n]) => window.tavuUploadTexts[kind](n)), cases);
  assert.deepEqual(got, cases.map((c) => c[2]));
  await page.context().close();
});

test('an existing name gets an error row and no upload; cancelling stops the rest', async () => {
  const page = await t.openPage(browser, server.url + '#/docs');
  const uploads = [];
  page.on('request', (r) => { if (r.url().includes('/tavu/upload')) uploads.push(r.url()); });
  await page.setInputFiles('#uploadFileInput', [
    { name: 'keep.txt', mimeType: 'text/plain', buffer: Buffer.from('new content') },
  ]);
  await page.locator('#progressModal .uploadError').waitFor();
  assert.deepEqual(await uploadRows(page), [['keep.txt', '文件已存在！']]);
  assert.equal(await page.$eval('#progressModal .uploadError', (r) => getComputedStyle(r).color), 'rgb(170, 0, 0)');
  assert.equal(await footerText(page), '关闭');
  assert.deepEqual(uploads, []);
  assert.equal(fs.readFileSync(onDisk('docs', 'keep.txt'), 'utf8'), 'old content');
  // With an error row the dialog stays until it is closed (a clean run closes it after 2 s,
  // so this waits past that); closing empties it.
  await t.sleep(2300);
  assert.equal(await page.isVisible('#progressModal'), true);
  await page.click('#progressModal .uploadFooterBtn');
  await page.waitForFunction(() => !document.querySelector('#progressModal .uploadRow, #progressModal .uploadFooter'));
  assert.equal(await page.isVisible('#progressModal'), false);

  // Cancelling a slow upload.
  const cdp = await throttleUploads(page, 64 * 1024);
  await page.setInputFiles('#uploadFileInput', [
    { name: 'slow.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(4 * 1024 * 1024) },
  ]);
  await page.locator('#progressModal .uploadRow .progress-bar.active').waitFor();
  await page.click('#progressModal .uploadFooterBtn');
  await page.waitForFunction(() => {
    const bar = document.querySelector('#progressModal .uploadRow .progress-bar');
    return bar && bar.textContent === '已取消';
  });
  assert.equal(await footerText(page), '关闭');
  await cdp.detach();
  await page.click('#progressModal .uploadFooterBtn');
  await page.locator('#progressModal').waitFor({ state: 'hidden' });
  // Nothing was uploaded, so the page does not list again.
  await t.waitListed(page);
  assert.equal((await t.rowNames(page)).includes('slow.bin'), false);
  // The cancel may come after the server had the whole body; what it keeps is never a part.
  if (fs.existsSync(onDisk('docs', 'slow.bin'))) {
    assert.equal(fs.statSync(onDisk('docs', 'slow.bin')).size, 4 * 1024 * 1024);
  }
  t.noErrors(page);
  await page.context().close();
});

test('an existing name offers "覆盖" where the account may delete, which replaces the file', async () => {
  const own = await t.startServer({
    shares: { share: { rw: { 'keep.txt': 'old' }, rwd: { 'keep.txt': 'old', 'other.txt': 'other' } } },
    args: ['--rule=::r:rw:rw:rwd:rwd'],
  });
  try {
    const page = await t.openPage(browser, own.url + '#/rw');
    const replacing = Buffer.from('new content');
    await page.setInputFiles('#uploadFileInput', [{ name: 'keep.txt', mimeType: 'text/plain', buffer: replacing }]);
    await page.locator('#progressModal .uploadError').waitFor();
    assert.deepEqual(await uploadRows(page), [['keep.txt', '文件已存在！']]);
    assert.equal(await page.locator('#progressModal .uploadReplace').count(), 0, 'no delete right, no "覆盖"');
    await page.click('#progressModal .uploadFooterBtn');
    await page.locator('#progressModal').waitFor({ state: 'hidden' });

    await t.gotoList(page, own.url + '#/rwd');
    await page.setInputFiles('#uploadFileInput', [
      { name: 'keep.txt', mimeType: 'text/plain', buffer: replacing },
      { name: 'other.txt', mimeType: 'text/plain', buffer: Buffer.from('left alone') },
    ]);
    await page.waitForFunction(() => document.querySelectorAll('#progressModal .uploadReplace').length === 2);
    assert.deepEqual(await uploadRows(page), [['keep.txt', '文件已存在！'], ['other.txt', '文件已存在！']]);
    assert.equal(await page.innerText('#progressModal .uploadRow >> nth=0 >> .uploadReplace'), '覆盖');
    assert.equal(await footerText(page), '关闭');
    const listed = t.nextListing(page);
    await page.locator('#progressModal .uploadRow').nth(0).locator('.uploadReplace').click();
    await page.locator('#progressModal .uploadDone').waitFor();
    await listed;
    assert.deepEqual(await uploadRows(page), [['keep.txt', '上传成功'], ['other.txt', '文件已存在！']]);
    assert.equal(fs.readFileSync(path.join(own.root, 'rwd', 'keep.txt'), 'utf8'), 'new content');
    assert.equal(fs.readFileSync(path.join(own.root, 'rwd', 'other.txt'), 'utf8'), 'other');
    assert.equal(fs.readFileSync(path.join(own.root, 'rw', 'keep.txt'), 'utf8'), 'old');
    // The other row still waits for its choice, so the dialog stays.
    assert.equal(await page.isVisible('#progressModal'), true);
    assert.equal(await footerText(page), '关闭');
    t.noErrors(page);
    await page.context().close();
  } finally {
    await own.stop();
  }
});

// The resumable path as the page speaks it, with the server's answers played by the test:
// what a creation carries, and how its refusals show.
test('large files go through the resumable protocol; its refusals show as the plain path\'s', async () => {
  const own = await t.startServer({
    shares: { share: { 'my docs%': {} } },
    args: ['--rule=::r:my docs%:rwd'],
  });
  try {
    const page = await t.openPage(browser, own.url + '#/' + encodeURIComponent('my docs%'));
    await page.waitForFunction(() => window.tus && window.tus.isSupported);
    const creations = [];
    const answers = [
      { status: 409, body: '{"error":"file exists"}' },
      { status: 403, body: '{"error":"has no privilege"}' },
    ];
    await page.route('**/tavu/tus/**', async (route) => {
      const req = route.request();
      if (req.method() !== 'POST') return route.fulfill({ status: 404 });
      const meta = {};
      for (const pair of (req.headers()['upload-metadata'] || '').split(',')) {
        const [key, value] = pair.trim().split(' ');
        meta[key] = Buffer.from(value || '', 'base64').toString('utf8');
      }
      creations.push({ url: req.url(), length: req.headers()['upload-length'], meta });
      const answer = answers.shift();
      await route.fulfill({
        status: answer.status,
        headers: { 'Tus-Resumable': '1.0.0', 'Content-Type': 'application/json' },
        body: answer.body,
      });
    });
    const plain = [];
    page.on('request', (r) => { if (r.url().includes('/tavu/upload')) plain.push(r.url()); });
    const size = 8 * 1024 * 1024;
    await page.setInputFiles('#uploadFileInput', [
      { name: 'large 1%.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(size, 'l') },
      { name: 'small.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(size - 1, 's') },
    ]);
    await page.locator('#progressModal .uploadDone').waitFor();
    await page.locator('#progressModal .uploadReplace').waitFor();
    // The small one went the plain way; the large one met an existing name.
    assert.equal(plain.length, 1);
    assert.deepEqual(await uploadRows(page), [['large 1%.bin', '文件已存在！'], ['small.bin', '上传成功']]);
    assert.equal(creations.length, 1);
    assert.equal(new URL(creations[0].url).pathname, '/tavu/tus/');
    assert.equal(creations[0].length, String(size));
    assert.deepEqual(creations[0].meta, { filename: 'large 1%.bin', folder: '/my docs%' });

    // "覆盖" asks again with overwrite; a refusal of that shows the no-privilege text.
    await page.locator('#progressModal .uploadReplace').click();
    await page.waitForFunction(() => {
      const bar = document.querySelector('#progressModal .uploadError .progress-bar');
      return bar && bar.textContent === '虚拟目录下不能进行文件操作！';
    });
    assert.equal(creations.length, 2);
    assert.deepEqual(creations[1].meta, { filename: 'large 1%.bin', folder: '/my docs%', overwrite: '1' });
    assert.deepEqual(await uploadRows(page), [['large 1%.bin', '虚拟目录下不能进行文件操作！'], ['small.bin', '上传成功']]);
    assert.equal(fs.existsSync(path.join(own.root, 'my docs%', 'large 1%.bin')), false);
    t.noErrors(page);
    await page.context().close();
  } finally {
    await own.stop();
  }
});

test('closing the upload dialog lets running uploads finish and the listing follows', async () => {
  const page = await t.openPage(browser, server.url + '#/docs');
  const cdp = await throttleUploads(page, 512 * 1024);
  await page.setInputFiles('#uploadFileInput', [
    { name: 'background.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(1024 * 1024, 'b') },
  ]);
  await page.locator('#progressModal .uploadRow .progress-bar.active').waitFor();
  await page.click('#progressModal .close');
  await page.locator('#progressModal').waitFor({ state: 'hidden' });
  await t.row(page, 'background.bin').waitFor({ timeout: 15000 });
  await cdp.detach();
  assert.equal(fs.statSync(onDisk('docs', 'background.bin')).size, 1024 * 1024);
  t.noErrors(page);
  await page.context().close();
});

test('a folder chosen with the folder picker arrives with its inner folders', async () => {
  const local = path.join(scratch, 'album');
  fs.mkdirSync(path.join(local, 'inner', 'deeper'), { recursive: true });
  fs.writeFileSync(path.join(local, 'cover.txt'), 'cover');
  fs.writeFileSync(path.join(local, 'inner', 'b 1%.txt'), 'b');
  fs.writeFileSync(path.join(local, 'inner', 'deeper', 'c.txt'), 'c');
  const page = await t.openPage(browser, server.url + '#/docs');
  assert.equal(await page.isVisible('#uploadDirBtn'), true);
  const listed = t.nextListing(page);
  await page.setInputFiles('#uploadDirInput', local);
  await page.locator('#progressModal').waitFor({ state: 'visible' });
  await page.waitForFunction(() => document.querySelectorAll('#progressModal .uploadDone').length === 3);
  await page.locator('#progressModal').waitFor({ state: 'hidden', timeout: 5000 });
  await listed;
  assert.ok((await t.rowNames(page)).includes('album'));
  assert.equal(fs.readFileSync(onDisk('docs', 'album', 'cover.txt'), 'utf8'), 'cover');
  assert.equal(fs.readFileSync(onDisk('docs', 'album', 'inner', 'b 1%.txt'), 'utf8'), 'b');
  assert.equal(fs.readFileSync(onDisk('docs', 'album', 'inner', 'deeper', 'c.txt'), 'utf8'), 'c');

  // The same folder again: its folder exists, so nothing is uploaded.
  await page.setInputFiles('#uploadDirInput', local);
  await t.expectDialog(page, '操作失败，是否该目录已存在？');
  assert.equal(await page.isVisible('#progressModal'), false);
  t.noErrors(page);
  await page.context().close();
});

test('files dropped on the page are uploaded; dragging marks the page', async () => {
  const page = await t.openPage(browser, server.url + '#/docs');
  const listed = t.nextListing(page);
  const looks = await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(['dropped'], 'dropped.txt', { type: 'text/plain' }));
    const target = document.getElementById('filelist');
    target.dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt, bubbles: true, cancelable: true }));
    target.dispatchEvent(new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true }));
    const during = [getComputedStyle(document.body).backgroundColor,
      getComputedStyle(document.getElementById('maincontainer')).borderTopStyle,
      getComputedStyle(document.getElementById('maincontainer')).borderTopWidth];
    target.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    const afterDrop = [getComputedStyle(document.body).backgroundColor,
      getComputedStyle(document.getElementById('maincontainer')).borderTopStyle];
    return { during, afterDrop };
  });
  assert.deepEqual(looks.during, ['rgb(128, 128, 128)', 'dashed', '2px']);
  assert.deepEqual(looks.afterDrop, ['rgb(226, 226, 226)', 'none']);
  await page.locator('#progressModal .uploadDone').waitFor();
  await page.locator('#progressModal').waitFor({ state: 'hidden', timeout: 5000 });
  await listed;
  assert.equal(fs.readFileSync(onDisk('docs', 'dropped.txt'), 'utf8'), 'dropped');
  assert.ok((await t.rowNames(page)).includes('dropped.txt'));
  t.noErrors(page);
  await page.context().close();
});

// Playwright cannot drop a real folder, so the page gets the drop a browser makes of one: a
// DataTransfer whose items hand out directory entries. Their readers give one entry per
// batch, as a reader of a large folder gives a hundred, so a single read would miss some.
async function dropTree(page) {
  await page.evaluate(() => {
    const later = (f) => setTimeout(f, 0);
    const fileEntry = (name, content) => ({
      isFile: true, isDirectory: false, name,
      file: (ok) => later(() => ok(new File([content], name, { type: 'text/plain' }))),
    });
    const dirEntry = (name, children) => ({
      isFile: false, isDirectory: true, name,
      createReader() {
        let next = 0;
        return { readEntries: (ok) => later(() => ok(next < children.length ? [children[next++]] : [])) };
      },
    });
    const trip = dirEntry('trip', [
      fileEntry('a.txt', 'A'),
      dirEntry('day 1', [fileEntry('b 1%.txt', 'B'), dirEntry('deep', [fileEntry('c.txt', 'C')])]),
      fileEntry('z.txt', 'Z'),
    ]);
    const loose = fileEntry('loose.txt', 'L');
    const dataTransfer = {
      types: ['Files'],
      files: [new File([''], 'trip'), new File(['L'], 'loose.txt')],
      items: [trip, loose].map((entry) => ({ kind: 'file', webkitGetAsEntry: () => entry })),
    };
    const drop = new DragEvent('drop', { bubbles: true, cancelable: true });
    Object.defineProperty(drop, 'dataTransfer', { value: dataTransfer });
    document.getElementById('filelist').dispatchEvent(drop);
  });
}

test('a dropped folder arrives with its sub-folders, as the folder picker sends it', async () => {
  const page = await t.openPage(browser, server.url + '#/docs');
  // The folder fields of the upload bodies.
  await page.evaluate(() => {
    window.__folders = [];
    const append = FormData.prototype.append;
    FormData.prototype.append = function (name, value, ...rest) {
      if (name === 'folder') window.__folders.push(value);
      return append.call(this, name, value, ...rest);
    };
  });
  const folders = () => page.evaluate(() => window.__folders.splice(0));
  const listed = t.nextListing(page);
  await dropTree(page);
  await page.waitForFunction(() => document.querySelectorAll('#progressModal .uploadDone').length === 5);
  await page.locator('#progressModal').waitFor({ state: 'hidden', timeout: 5000 });
  await listed;
  const want = { 'trip/a.txt': 'A', 'trip/z.txt': 'Z', 'trip/day 1/b 1%.txt': 'B', 'trip/day 1/deep/c.txt': 'C', 'loose.txt': 'L' };
  for (const [file, content] of Object.entries(want)) {
    assert.equal(fs.readFileSync(onDisk('docs', ...file.split('/')), 'utf8'), content, file);
  }
  // The folder field is encoded as the picker's is.
  assert.deepEqual((await folders()).sort(), ['/docs', '/docs/trip', '/docs/trip', '/docs/trip%2Fday%201',
    '/docs/trip%2Fday%201%2Fdeep'].sort());
  assert.ok((await t.rowNames(page)).includes('trip'));

  // Again: the folder exists, so none of it goes; the loose file meets its own name.
  await dropTree(page);
  await t.expectDialog(page, '操作失败，是否该目录已存在？');
  await page.locator('#progressModal .uploadError').waitFor();
  assert.deepEqual(await uploadRows(page), [['loose.txt', '文件已存在！']]);
  assert.deepEqual(await folders(), []);
  t.noErrors(page);
  await page.context().close();
});

test('new folder, new text, rename and delete', async () => {
  const page = await t.openPage(browser, server.url + '#/docs');

  await page.click('#createdirBtn');
  assert.equal(await page.locator('.jconfirm-title').innerText(), '新建目录');
  assert.equal(await page.getAttribute('.jconfirm .newDirName', 'placeholder'), '输入目录名称');
  await page.locator('.jconfirm button', { hasText: '创建' }).click();
  await t.expectDialog(page, '目录名称不能为空！');
  await page.locator('.jconfirm-box').last().locator('button').click();
  await page.fill('.jconfirm .newDirName', '新 #1&%');
  await t.listedBy(page, () => page.locator('.jconfirm .newDirName').press('Enter'));
  await page.waitForFunction(() => !document.querySelector('.jconfirm'));
  assert.ok(fs.statSync(onDisk('docs', '新 #1&%')).isDirectory());
  assert.ok((await t.rowNames(page)).includes('新 #1&%'));

  await page.click('#createTextBtn');
  assert.equal(await page.locator('.jconfirm-title').innerText(), '新建文本');
  await page.fill('.jconfirm .newTextTitle', 'memo.txt');
  await page.locator('.jconfirm button', { hasText: '创建' }).click();
  await t.expectDialog(page, '内容不能为空！');
  await page.locator('.jconfirm-box').last().locator('button').click();
  await page.fill('.jconfirm .newTextBody', '第一行\nsecond & <b>line</b>');
  await t.listedBy(page, () => page.locator('.jconfirm button', { hasText: '创建' }).click());
  await page.waitForFunction(() => !document.querySelector('.jconfirm'));
  // Form bodies carry line ends as CR LF.
  assert.equal(fs.readFileSync(onDisk('docs', 'memo.txt'), 'utf8'), '第一行\r\nsecond & <b>line</b>');

  // The same title again: the name exists.
  await page.click('#createTextBtn');
  await page.fill('.jconfirm .newTextTitle', 'memo.txt');
  await page.fill('.jconfirm .newTextBody', 'again');
  await page.locator('.jconfirm button', { hasText: '创建' }).click();
  await t.expectDialog(page, '创建失败！文件名已存在');
  await t.closeDialogs(page);

  await t.row(page, 'memo.txt').locator('.btnRename').click();
  assert.equal(await page.locator('.jconfirm-title').innerText(), '文件重命名');
  await page.waitForFunction(() => document.querySelector('.jconfirm .oldName')?.value);
  assert.equal(await page.inputValue('.jconfirm .oldName'), 'memo.txt');
  assert.equal(await page.getAttribute('.jconfirm .oldName', 'readonly'), '');
  await page.fill('.jconfirm .newName', '');
  await page.locator('.jconfirm button', { hasText: '重命名' }).click();
  await t.expectDialog(page, '内容不能为空！');
  await page.locator('.jconfirm-box').last().locator('button').click();
  await page.fill('.jconfirm .newName', 'memo 2+%#.txt');
  await t.listedBy(page, () => page.locator('.jconfirm .newName').press('Enter'));
  await page.waitForFunction(() => !document.querySelector('.jconfirm'));
  assert.ok(fs.existsSync(onDisk('docs', 'memo 2+%#.txt')));
  assert.equal(fs.existsSync(onDisk('docs', 'memo.txt')), false);

  // Renaming onto an existing name fails and moves nothing.
  await t.row(page, 'memo 2+%#.txt').locator('.btnRename').click();
  await page.fill('.jconfirm .newName', 'keep.txt');
  await page.locator('.jconfirm button', { hasText: '重命名' }).click();
  await t.expectDialog(page, '操作失败！请检查文件名是否已存在');
  await t.closeDialogs(page);
  assert.ok(fs.existsSync(onDisk('docs', 'memo 2+%#.txt')));

  await t.row(page, 'memo 2+%#.txt').locator('.btnDelete').click();
  await t.expectDialog(page, '确定删除文件 "memo 2+%#.txt" ?');
  assert.equal(await page.locator('.jconfirm-title').innerText(), '确认');
  await page.locator('.jconfirm button', { hasText: '取消' }).click();
  assert.ok(fs.existsSync(onDisk('docs', 'memo 2+%#.txt')));
  await t.row(page, 'memo 2+%#.txt').locator('.btnDelete').click();
  await t.listedBy(page, () => page.locator('.jconfirm button', { hasText: '确认' }).click());
  await page.waitForFunction(() => !document.querySelector('.jconfirm'));
  assert.equal(fs.existsSync(onDisk('docs', 'memo 2+%#.txt')), false);
  assert.equal((await t.rowNames(page)).includes('memo 2+%#.txt'), false);

  await t.row(page, '新 #1&%').locator('.btnDelete').click();
  await t.expectDialog(page, '确定删除目录 "新 #1&%" ?');
  await t.listedBy(page, () => page.locator('.jconfirm button', { hasText: '确认' }).click());
  await page.waitForFunction(() => !document.querySelector('.jconfirm'));
  assert.equal(fs.existsSync(onDisk('docs', '新 #1&%')), false);
  t.noErrors(page);
  await page.context().close();
});

test('editing a text file loads it, saves it and asks before closing', async () => {
  const page = await t.openPage(browser, server.url + '#/docs');
  const [req] = await Promise.all([
    page.waitForRequest((r) => r.url().includes('/tavu/shared/docs/a.txt')),
    t.row(page, 'a.txt').locator('.btnEdit').click(),
  ]);
  assert.ok(new URL(req.url()).searchParams.get('t'), 'a date defeats caches');
  const area = page.locator('.jconfirm .editorArea');
  await page.waitForFunction(() => {
    const a = document.querySelector('.jconfirm .editorArea');
    return a && !a.readOnly;
  });
  assert.equal(await area.inputValue(), 'hello\nworld\n');
  assert.equal(await area.getAttribute('rows'), '5');
  const save = page.locator('.jconfirm button', { hasText: '保存' });
  assert.equal(await save.isVisible(), false, 'wide pages show "保存" once typing starts');
  await area.press('Control+Home');
  await area.press('End');
  await area.pressSequentially('!');
  assert.equal(await save.isVisible(), true);
  await save.click();
  await t.expectDialog(page, '保存成功');
  await page.waitForFunction(() => document.querySelectorAll('.jconfirm').length === 1, null, { timeout: 4000 });
  assert.equal(fs.readFileSync(onDisk('docs', 'a.txt'), 'utf8'), 'hello!\nworld\n');
  assert.equal(await save.isVisible(), false);

  // Typing again marks the dialog as being edited; closing then asks.
  await area.pressSequentially('?');
  await page.locator('.jconfirm button', { hasText: '关闭' }).click();
  await t.expectDialog(page, '当前正在编辑，确认关闭?');
  await page.locator('.jconfirm-box').last().locator('button', { hasText: '取消' }).click();
  await page.waitForFunction(() => document.querySelectorAll('.jconfirm').length === 1);
  assert.equal(await page.locator('.jconfirm .editorArea').isVisible(), true);
  await page.locator('.jconfirm button', { hasText: '关闭' }).click();
  await page.locator('.jconfirm-box').last().locator('button', { hasText: '确认' }).click();
  await page.waitForFunction(() => !document.querySelector('.jconfirm'));
  assert.equal(fs.readFileSync(onDisk('docs', 'a.txt'), 'utf8'), 'hello!\nworld\n');
  t.noErrors(page);
  await page.context().close();
});

test('the editor saves a file with the line ends it has', async () => {
  const page = await t.openPage(browser, server.url + '#/ends');
  for (const [name, , after] of LINE_END_CASES) {
    await t.row(page, name).locator('.btnEdit').click();
    await page.waitForFunction(() => {
      const a = document.querySelector('.jconfirm .editorArea');
      return a && !a.readOnly;
    });
    const area = page.locator('.jconfirm .editorArea');
    await area.press('Control+Home');
    await area.press('End');
    await area.pressSequentially('!');
    await area.press('Enter');
    await area.pressSequentially('new');
    const [sent] = await Promise.all([
      page.waitForRequest((r) => r.url().includes('/tavu/updatetext')),
      page.locator('.jconfirm button', { hasText: '保存' }).click(),
    ]);
    assert.match(sent.headers()['content-type'], /^multipart\/form-data; boundary=/, name);
    await t.expectDialog(page, '保存成功');
    await t.closeDialogs(page);
    assert.deepEqual(fs.readFileSync(onDisk('ends', name)), Buffer.from(after), name);
  }
  t.noErrors(page);
  await page.context().close();
});

test('a text that is not UTF-8 is shown but not offered for saving', async () => {
  const page = await t.openPage(browser, server.url + '#/other');
  await t.row(page, 'gbk.txt').locator('.btnEdit').click();
  await page.locator('.jconfirm .editorNotice').waitFor();
  assert.match(await page.locator('.jconfirm .editorNotice').textContent(), /不是 UTF-8/);
  assert.equal(await page.locator('.jconfirm .editorArea').evaluate((a) => a.readOnly), true);
  await page.locator('.jconfirm .editorArea').press('x');
  assert.equal(await page.locator('.jconfirm button', { hasText: '保存' }).isVisible(), false);
  await t.closeDialogs(page);
  assert.deepEqual(fs.readFileSync(onDisk('other', 'gbk.txt')), GBK_TEXT);
  t.noErrors(page);
  await page.context().close();
});

test('on a phone the editor offers "保存" at once', async () => {
  const page = await t.openPage(browser, server.url + '#/docs', { width: 390, height: 844 });
  await t.row(page, 'keep.txt').locator('.btnEdit').click();
  await page.waitForFunction(() => {
    const a = document.querySelector('.jconfirm .editorArea');
    return a && !a.readOnly;
  });
  assert.equal(await page.locator('.jconfirm button', { hasText: '保存' }).isVisible(), true);
  await page.locator('.jconfirm button', { hasText: '关闭' }).click();
  await t.expectDialog(page, '当前正在编辑，确认关闭?');
  await t.closeDialogs(page);
  await page.context().close();
});

test('the QR dialog draws the download address and copies it', async () => {
  const page = await t.openPage(browser, server.url + '#/docs');
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: server.url });
  await t.row(page, 'keep.txt').locator('.btnQr').click();
  await page.locator('#qrModal').waitFor({ state: 'visible' });
  const link = new URL('/tavu/shared/docs/keep.txt', server.url).href;
  await page.waitForFunction(() => document.querySelector('#qrcode img[src^="data:"], #qrcode canvas'));
  assert.equal(await page.getAttribute('#qrcode', 'title'), link);
  assert.equal(await page.getAttribute('#btnCopyDlLink', 'data-clipboard-text'), link);
  await page.click('#btnCopyDlLink');
  await page.waitForFunction(() => document.getElementById('btnCopyDlLink').textContent === '已复制');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);
  await page.click('#btnClose');
  await page.locator('#qrModal').waitFor({ state: 'hidden' });
  t.noErrors(page);
  await page.context().close();
});

test('a name that looks like markup shows as text and runs nothing', async () => {
  const page = await t.openPage(browser, server.url);
  assert.ok((await t.rowNames(page)).includes(XSS_NAME));
  const images = await page.$$eval('#filelist img', (imgs) => imgs.map((i) => i.className));
  assert.ok(images.every((c) => c === 'fileDirIcon'), 'only the icons are pictures');

  // In the filter with its highlight, the rename and delete dialogs, and the editor.
  await page.locator('#searchText').pressSequentially('<img');
  await t.filterShown(page, '<img');
  assert.deepEqual(await t.rowNames(page), [XSS_NAME]);
  await t.row(page, XSS_NAME).locator('.btnRename').click();
  await page.waitForFunction(() => document.querySelector('.jconfirm .oldName')?.value);
  assert.equal(await page.inputValue('.jconfirm .oldName'), XSS_NAME);
  await t.closeDialogs(page);
  await t.row(page, XSS_NAME).locator('.btnDelete').click();
  await t.expectDialog(page, `确定删除文件 "${XSS_NAME}" ?`);
  await t.closeDialogs(page);
  await t.row(page, XSS_NAME).locator('.btnEdit').click();
  await page.waitForFunction(() => {
    const a = document.querySelector('.jconfirm .editorArea');
    return a && !a.readOnly;
  });
  assert.match(await page.inputValue('.jconfirm .editorArea'), /^<script>/);
  await t.closeDialogs(page);
  // A script that a name smuggled in would run on its own time: give it a moment to show.
  await t.sleep(300);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.deepEqual(page.alerts, []);
  assert.equal(await page.locator('img[src="x"]').count(), 0);
  t.noErrors(page);
  await page.context().close();
});
