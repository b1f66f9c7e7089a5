'use strict';
// The page without a mouse: logging in, uploading through the file chooser, sorting,
// renaming, editing and deleting with Tab, Enter, Space and Escape alone. Dialogs take the
// focus, keep it while open and give it back when they close.

const fs = require('node:fs');
const path = require('node:path');
const { test, before, after } = require('node:test');
const t = require('./support');

const { assert } = t;
let server;
let browser;

before(async () => {
  server = await t.startServer({
    shares: { share: { work: { 'big.bin': Buffer.alloc(5000), 'small.txt': 'small' } } },
    args: ['--rule=::r|admin:pw:rwd'],
  });
  browser = await t.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

const activeIs = (page, selector) => page.evaluate((s) => document.activeElement.matches(s), selector);
const focusInside = (page, selector) => page.evaluate((s) => {
  const box = document.querySelector(s);
  return !!box && box.contains(document.activeElement);
}, selector);

// Tabs to the control and checks that the focus shows on it.
async function reach(page, selector) {
  await t.tabTo(page, selector);
  assert.ok(await t.focusRing(page), `no focus ring on ${selector}`);
}

// Tab and Shift+Tab stay inside the dialog.
async function focusStaysIn(page, selector, presses = 8) {
  for (let i = 0; i < presses; i++) {
    await page.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab');
    assert.ok(await focusInside(page, selector), `key ${i + 1} took the focus out of ${selector}`);
  }
}

const rowControl = (name, cls) =>
  `#filelist tr.fileitemTr:has(.fileLink[href$="/${encodeURIComponent(name)}"]) ${cls}`;

test('log in, upload, sort, rename, edit and delete with the keyboard alone', async () => {
  const page = await t.openPage(browser, server.url + '#/work');
  // Chromium hands the file chooser to the test only once the test has asked for it, and
  // asking takes a round trip: ask now, long before the key that opens it, or a slow machine
  // opens the chooser before the request has arrived and the test never sees it.
  page.on('filechooser', () => {});

  // The login dialog takes the focus and gives it back to its button.
  await reach(page, '#userBtn');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement.id === 'userInput');
  await focusStaysIn(page, '#loginModal');
  await t.tabTo(page, '#userInput');
  await page.keyboard.type('admin');
  await page.keyboard.press('Enter');
  await page.keyboard.type('pw');
  await t.listedBy(page, () => page.keyboard.press('Enter'));
  await page.locator('#loginModal').waitFor({ state: 'hidden' });
  await page.waitForFunction(() => document.activeElement.id === 'userBtn');

  // Upload: the label opens the file chooser on Enter; the dialog holds the focus until
  // it is closed and then hands it back.
  await reach(page, '#uploadBtn');
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.keyboard.press('Enter')]);
  assert.equal(chooser.isMultiple(), true);
  const listed = t.nextListing(page);
  await chooser.setFiles([{ name: 'typed.txt', mimeType: 'text/plain', buffer: Buffer.from('from the keys\n') }]);
  await page.locator('#progressModal .uploadDone').waitFor();
  await listed;
  await page.waitForFunction(() => document.getElementById('progressModal').contains(document.activeElement));
  await focusStaysIn(page, '#progressModal', 4);
  await t.tabTo(page, '#progressModal .uploadFooterBtn');
  await page.keyboard.press('Enter');
  await page.locator('#progressModal').waitFor({ state: 'hidden' });
  await page.waitForFunction(() => document.activeElement.id === 'uploadBtn');
  assert.equal(fs.readFileSync(path.join(server.root, 'work', 'typed.txt'), 'utf8'), 'from the keys\n');

  // Sorting: the headers are buttons; Enter and Space both press them.
  await reach(page, '#sizeCol .sortBtn');
  await page.keyboard.press('Enter');
  assert.equal(await page.getAttribute('#sizeCol', 'aria-sort'), 'ascending');
  assert.deepEqual(await t.rowNames(page), ['small.txt', 'typed.txt', 'big.bin']);
  await page.keyboard.press('Space');
  assert.equal(await page.getAttribute('#sizeCol', 'aria-sort'), 'descending');
  assert.equal(await page.getAttribute('#nameCol', 'aria-sort'), null);
  assert.deepEqual(await t.rowNames(page), ['big.bin', 'typed.txt', 'small.txt']);

  // Rename: Escape closes the dialog (as a click beside it does) and the focus is back on
  // the button; then the rename itself.
  await reach(page, rowControl('typed.txt', '.btnRename'));
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement.classList.contains('newName'));
  await focusStaysIn(page, '.jconfirm-box');
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => !document.querySelector('.jconfirm'));
  assert.ok(await activeIs(page, rowControl('typed.txt', '.btnRename')), 'the focus came back');
  await page.keyboard.press('Space');
  await page.waitForFunction(() => document.activeElement.classList.contains('newName'));
  await page.keyboard.press('Control+A');
  await page.keyboard.type('renamed.txt');
  await t.listedBy(page, () => page.keyboard.press('Enter'));
  await page.waitForFunction(() => !document.querySelector('.jconfirm'));
  assert.ok(fs.existsSync(path.join(server.root, 'work', 'renamed.txt')));
  assert.deepEqual(await t.rowNames(page), ['big.bin', 'renamed.txt', 'small.txt']);
  assert.notEqual(await page.evaluate(() => document.activeElement.tagName), 'BODY', 'the focus stays in the table');

  // Edit and save.
  await reach(page, rowControl('renamed.txt', '.btnEdit'));
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => {
    const a = document.querySelector('.jconfirm .editorArea');
    return a && !a.readOnly;
  });
  await t.tabTo(page, '.jconfirm .editorArea');
  await page.keyboard.press('Control+End');
  await page.keyboard.type('more');
  await t.tabTo(page, '.jconfirm .jconfirm-buttons button.btn-blue');
  await page.keyboard.press('Enter');
  await t.expectDialog(page, '保存成功');
  assert.equal(fs.readFileSync(path.join(server.root, 'work', 'renamed.txt'), 'utf8'), 'from the keys\nmore');
  await page.waitForFunction(() => document.querySelectorAll('.jconfirm').length === 1);
  await t.tabTo(page, '.jconfirm .jconfirm-buttons button:not(.btn-blue)');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => !document.querySelector('.jconfirm'));

  // Delete: the question takes the focus; Enter on its first button confirms.
  await reach(page, rowControl('renamed.txt', '.btnDelete'));
  await page.keyboard.press('Enter');
  await page.locator('.jconfirm-box').waitFor();
  await t.tabTo(page, '.jconfirm .jconfirm-buttons button.btn-red');
  await t.listedBy(page, () => page.keyboard.press('Enter'));
  assert.equal(fs.existsSync(path.join(server.root, 'work', 'renamed.txt')), false);
  assert.deepEqual(await t.rowNames(page), ['big.bin', 'small.txt']);

  // The QR dialog: Escape closes it and the focus returns to its button.
  await reach(page, rowControl('small.txt', '.btnQr'));
  await page.keyboard.press('Enter');
  await page.locator('#qrModal').waitFor({ state: 'visible' });
  await page.waitForFunction(() => document.getElementById('qrModal').contains(document.activeElement));
  await focusStaysIn(page, '#qrModal', 4);
  await page.keyboard.press('Escape');
  await page.locator('#qrModal').waitFor({ state: 'hidden' });
  await page.waitForFunction(() => document.activeElement.classList.contains('btnQr'));

  // The search menu answers Enter, the arrows and Space, and hands the focus back.
  await reach(page, '#searchMenuBtn');
  await page.keyboard.press('Enter');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Space');
  assert.equal(await page.getAttribute('#searchText', 'placeholder'), '搜索服务器...');
  await page.waitForFunction(() => document.activeElement.id === 'searchMenuBtn');

  // The breadcrumbs are links.
  await reach(page, '#breadcrumb .bcRoot');
  await t.listedBy(page, () => page.keyboard.press('Enter'));
  assert.equal(new URL(page.url()).hash, '');
  t.noErrors(page);
  await page.context().close();
});

test('on a phone the sort menu works from the keyboard', async () => {
  const page = await t.openPage(browser, server.url + '#/work', { width: 390, height: 844 });
  await reach(page, '#sortMenuBtn');
  await page.keyboard.press('Enter');
  assert.equal(await page.getAttribute('#sortMenuBtn', 'aria-expanded'), 'true');
  // The menu starts on the current order (by name) and goes down to "by size".
  await page.waitForFunction(() => document.activeElement.classList.contains('sortChoice'));
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '按文件名排序');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.equal(await page.getAttribute('#sizeCol', 'aria-sort'), 'ascending');
  assert.equal(await page.isVisible('#sortMenu'), false);
  assert.ok(await activeIs(page, '#sortMenuBtn'));
  const sizes = await page.$$eval('#filelist tr', (rows) => rows.map((r) => r.children[1].getAttribute('data-sort')));
  assert.deepEqual(sizes, sizes.slice().sort((a, b) => a - b));
  // Escape closes it without a choice.
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement.classList.contains('sortChoice'));
  await page.keyboard.press('Escape');
  assert.equal(await page.isVisible('#sortMenu'), false);
  assert.ok(await activeIs(page, '#sortMenuBtn'));
  assert.equal(await page.getAttribute('#sizeCol', 'aria-sort'), 'ascending');
  t.noErrors(page);
  await page.context().close();
});
