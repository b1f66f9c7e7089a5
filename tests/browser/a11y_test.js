'use strict';
// The page checked by axe-core in its main states, on a phone and a laptop, in the light and
// the dark look: no violation of impact "serious" or "critical". Then what axe cannot see:
// the dialogs' state for screen readers, touch targets and dialogs that fit a phone.

const { test, before, after } = require('node:test');
const t = require('./support');

const { assert } = t;
let server;
let browser;

const VIEWS = [];
for (const width of [390, 1280]) {
  for (const scheme of ['light', 'dark']) VIEWS.push([width, scheme]);
}

before(async () => {
  server = await t.startServer({
    shares: {
      share: {
        Documents: {
          'notes.txt': 'shopping\nmilk\n',
          'report.docx': Buffer.alloc(48213),
          archive: { 'notes old.txt': 'old' },
        },
        '照片': {
          'a.png': t.pngPicture(320, 200, (x, y) => [40 + (x % 200), 90, 160 + (y % 90)]),
          'b.png': t.pngPicture(320, 200, (x) => [200, 120, x % 256]),
        },
        'setup.exe': Buffer.alloc(4096),
      },
    },
    args: ['--rule=::r|admin:pw:rwd'],
    config: 'html.notice = 欢迎使用 <b>tavu</b>\n',
  });
  browser = await t.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

// Dialogs fade and slide in for 0.3 s; axe measures colours as drawn, so it waits for them.
async function settle(page) {
  await page.waitForFunction(() => !(window.jQuery && window.jQuery(':animated').length) &&
    !document.querySelector('.jconfirm:not(.jconfirm-open)'));
  await t.sleep(450);
}

async function openView(width, scheme, url = server.url) {
  const page = await t.openPage(browser, null, { width, height: width < 500 ? 844 : 900 });
  await page.emulateMedia({ colorScheme: scheme });
  await t.gotoList(page, url);
  return page;
}

async function logInByDialog(page) {
  await page.click('#userBtn');
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'userInput');
  await page.fill('#userInput', 'admin');
  await page.fill('#pwdInput', 'pw');
  await t.listedBy(page, () => page.click('#btnLogin'));
  await page.locator('#loginModal').waitFor({ state: 'hidden' });
}

for (const [width, scheme] of VIEWS) {
  test(`axe finds nothing serious at ${width} pixels, ${scheme}`, async () => {
    const failures = [];
    async function check(page, state) {
      await settle(page);
      const found = await t.axeViolations(page);
      if (found.length) failures.push(`${state}:\n  ${found.join('\n  ')}`);
    }

    const page = await openView(width, scheme);
    await check(page, 'the list as the guest');
    await page.click('#userBtn');
    await page.locator('#loginModal').waitFor({ state: 'visible' });
    await check(page, 'the login dialog');
    await page.keyboard.press('Escape');
    await page.locator('#loginModal').waitFor({ state: 'hidden' });

    await logInByDialog(page);
    await t.gotoList(page, server.url + '#/Documents');
    await check(page, 'the list logged in');

    await t.row(page, 'notes.txt').locator('.btnQr').click();
    await page.waitForFunction(() => document.querySelector('#qrcode img[src^="data:"], #qrcode canvas'));
    await check(page, 'the QR dialog');
    await page.click('#btnClose');
    await page.locator('#qrModal').waitFor({ state: 'hidden' });

    await t.row(page, 'notes.txt').locator('.btnRename').click();
    await page.waitForFunction(() => document.querySelector('.jconfirm .newName')?.value);
    await check(page, 'the rename dialog');
    await t.closeDialogs(page);

    await t.row(page, 'notes.txt').locator('.btnEdit').click();
    await page.waitForFunction(() => {
      const a = document.querySelector('.jconfirm .editorArea');
      return a && !a.readOnly;
    });
    await check(page, 'the editor');
    await t.closeDialogs(page);

    await t.row(page, 'notes.txt').locator('.selectBox').click();
    await t.row(page, 'archive').locator('.selectBox').click();
    await check(page, 'the selection toolbar');
    await t.listedBy(page, () => page.click('#moveSelBtn'));
    await check(page, 'the move dialog');
    await t.closeDialogs(page);
    await page.click('#selectAll');
    await page.click('#selectAll');

    await page.locator('#searchText').pressSequentially('no');
    await t.filterShown(page, 'no');
    await check(page, 'the in-page filter');
    await t.listedBy(page, () => page.locator('#searchText').press('Escape'));

    await page.click('#searchMenuBtn');
    await page.locator('text=在整个服务器中搜索').click();
    await page.fill('#searchText', 'notes');
    await t.listedBy(page, () => page.locator('#searchText').press('Enter'), '/tavu/search');
    await check(page, 'the server search results');
    await page.click('#searchMenuBtn');
    await page.locator('text=在当前页面中搜索').click();

    await t.listedBy(page, () => page.reload());
    await page.setInputFiles('#uploadFileInput', [
      { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('dup') },
      { name: `fresh-${width}-${scheme}.txt`, mimeType: 'text/plain', buffer: Buffer.alloc(2048, 'a') },
    ]);
    await page.waitForFunction(() => document.querySelectorAll('#progressModal .uploadDone').length === 1);
    await check(page, 'the upload dialog with rows');
    await page.click('#progressModal .uploadFooterBtn');
    await page.locator('#progressModal').waitFor({ state: 'hidden' });

    await t.gotoList(page, server.url + '#/' + encodeURIComponent('照片'));
    await t.row(page, 'a.png').locator('.fileLink').click();
    await page.waitForFunction(() => document.querySelector('.tv-picture')?.getAttribute('data-state') === 'loaded');
    await check(page, 'the gallery');
    await page.keyboard.press('Escape');

    // The share page of a folder and its password page use the same style sheet.
    const made = await page.context().request.post(server.url + 'tavu/shares',
      { multipart: { path: '/Documents', expires: '3600', password: '' } });
    assert.equal(made.status(), 201, await made.text());
    await page.goto(new URL(JSON.parse(await made.text()).url, server.url).href);
    await check(page, 'the shared folder page');
    const locked = await page.context().request.post(server.url + 'tavu/shares',
      { multipart: { path: '/Documents', expires: '3600', password: 'pw' } });
    await page.goto(new URL(JSON.parse(await locked.text()).url, server.url).href);
    await check(page, 'the share password page');

    assert.deepEqual(failures, []);
    t.noErrors(page);
    await page.context().close();
  });
}

test('open dialogs are modal for screen readers, closed ones hidden; the table is named', async () => {
  const page = await openView(1280, 'light');
  assert.equal(await page.getAttribute('#table', 'aria-label') ?? await page.innerText('#table caption'), '文件列表');
  assert.equal(await page.getAttribute('#nameCol', 'aria-sort'), 'ascending');
  assert.equal(await page.getAttribute('#sizeCol', 'aria-sort'), null);
  const state = (id) => page.$eval(id, (m) => [m.getAttribute('aria-hidden'), m.getAttribute('aria-modal')]);
  assert.deepEqual(await state('#loginModal'), ['true', null]);
  await page.click('#userBtn');
  await page.locator('#loginModal').waitFor({ state: 'visible' });
  assert.deepEqual(await state('#loginModal'), [null, 'true']);
  await page.keyboard.press('Escape');
  await page.locator('#loginModal').waitFor({ state: 'hidden' });
  assert.deepEqual(await state('#loginModal'), ['true', null]);

  // Icon-only buttons are named by their tool tips.
  const unnamed = await page.$$eval('#filelist .optBtn, #toolbar button, .toolbar button', (els) => els
    .filter((b) => !b.textContent.trim() && b.getAttribute('aria-label') !== b.getAttribute('title'))
    .map((b) => b.outerHTML));
  assert.deepEqual(unnamed, []);
  assert.equal(await t.row(page, 'setup.exe').locator('.btnQr').getAttribute('aria-label'), '扫码下载');

  // Uploads and notices are live regions.
  await logInByDialog(page);
  await page.setInputFiles('#uploadFileInput', [{ name: 'setup.exe', mimeType: 'text/plain', buffer: Buffer.from('x') }]);
  await page.locator('#progressModal .uploadError').waitFor();
  assert.deepEqual(await state('#progressModal'), [null, 'true']);
  assert.equal(await page.getAttribute('#progressModal .uploadRow', 'role'), 'status');
  await page.click('#progressModal .uploadFooterBtn');
  await page.locator('#progressModal').waitFor({ state: 'hidden' });
  assert.deepEqual(await state('#progressModal'), ['true', null]);
  await page.click('#createdirBtn');
  await page.locator('.jconfirm .jconfirm-buttons button', { hasText: '创建' }).click();
  await t.expectDialog(page, '目录名称不能为空！');
  assert.equal(await page.getAttribute('.tavuNotice', 'role'), 'status');
  assert.equal(await page.getAttribute('.jconfirm-box >> nth=-1', 'aria-modal'), 'true');
  await t.closeDialogs(page);

  // The footer leads to the API help page.
  const api = page.locator('.footer a[href="/asset/api.html"]');
  assert.equal(await api.count(), 1);
  assert.equal((await page.request.get(new URL('/asset/api.html', server.url).href)).status(), 200);
  t.noErrors(page);
  await page.context().close();
});

test('on a phone every control is 44 pixels square and the dialogs fit', async () => {
  const page = await openView(390, 'light');
  await logInByDialog(page);
  await t.gotoList(page, server.url + '#/Documents');
  const small = await page.$$eval(
    '.toolbar .btn, #filelist .optBtn, #filelist .selectBox, #selectAll, #sortMenuBtn, #table .sortBtn',
    (els) => els.filter((e) => e.offsetParent !== null).map((e) => {
      const r = e.getBoundingClientRect();
      return [e.id || e.className, Math.round(r.width), Math.round(r.height)];
    }).filter(([, w, h]) => w < 44 || h < 44));
  assert.deepEqual(small, [], 'controls under 44 x 44 pixels');

  // Sorting by size is in reach although the size header is hidden.
  assert.equal(await page.isVisible('#sizeCol'), false);
  await page.click('#sortMenuBtn');
  await page.locator('#sortMenu .sortChoice', { hasText: '按大小排序' }).click();
  assert.equal(await page.getAttribute('#sizeCol', 'aria-sort'), 'ascending');
  const sizes = await page.$$eval('#filelist .sizeTd', (cells) => cells.map((c) => Number(c.getAttribute('data-sort'))));
  assert.deepEqual(sizes, sizes.slice().sort((a, b) => a - b));
  assert.equal(sizes[0], -1, 'the folder comes first');

  const fits = async (what) => {
    await settle(page);
    const [scroll, client] = await page.evaluate(() =>
      [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
    assert.ok(scroll <= client, `${what}: ${scroll}px wide in a ${client}px window`);
    const cut = await page.$$eval('.jconfirm-box, .modal.in .modal-content', (boxes) => boxes
      .map((b) => b.getBoundingClientRect()).filter((r) => r.left < 0 || r.right > window.innerWidth).length);
    assert.equal(cut, 0, `${what}: a dialog sticks out`);
  };
  for (const [button, what] of [['.btnRename', 'rename'], ['.btnShare', 'share'], ['.btnDelete', 'delete'],
    ['.btnEdit', 'editor']]) {
    await t.row(page, 'notes.txt').locator(button).click();
    await page.locator('.jconfirm-box').waitFor();
    await fits(what);
    await t.closeDialogs(page);
  }
  await page.click('#createTextBtn');
  await fits('new text');
  await t.closeDialogs(page);
  await t.row(page, 'report.docx').locator('.selectBox').click();
  await t.listedBy(page, () => page.click('#moveSelBtn'));
  await fits('move');
  await t.closeDialogs(page);
  await page.click('#mySharesBtn');
  await page.locator('#mySharesTable').waitFor();
  await fits('my shares');
  await t.closeDialogs(page);
  t.noErrors(page);
  await page.context().close();
});
