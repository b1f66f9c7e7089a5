'use strict';
// Selecting entries in the page: the check boxes, select all, Shift ranges, the count, what
// survives sorting, filtering and relisting, the actions the masks allow, the bulk delete and
// the choice of a target folder.

const fs = require('node:fs');
const path = require('node:path');
const { test, before, after } = require('node:test');
const t = require('./support');

const { assert } = t;
let server;
let browser;

const ALL_ACTIONS = ['下载所选', '移动到…', '复制到…', '删除所选'];

before(async () => {
  server = await t.startServer({
    shares: {
      one: {
        'a.txt': 'a',
        'b.txt': 'bb',
        'c.txt': 'ccc',
        'd.txt': 'dddd',
        'e.txt': 'eeeee',
        sub: { 'x.txt': 'x', deeper: {} },
        del: {},
      },
      two: { 'z.txt': 'z' },
      three: { 'y.txt': 'y' },
    },
    args: ['--rule=::r|alice:pw:rwd|bob:pw:r:one:rw:two:rw|reader:pw:r'],
  });
  browser = await t.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function pageAs(user, hash) {
  const page = await t.openPage(browser);
  if (user) await t.logIn(page, server.url, user, 'pw');
  await t.gotoList(page, server.url + hash);
  return page;
}

function box(page, name) {
  return t.row(page, name).locator('.selectBox');
}

async function checkedNames(page) {
  return page.$$eval('#filelist tr.fileitemTr', (rows) => rows
    .filter((r) => r.querySelector('.selectBox').checked)
    .map((r) => r.querySelector('.fileLink').textContent));
}

// The count, or '' while the selection bar is hidden.
async function countText(page) {
  return (await page.isVisible('#selectionBar')) ? (await page.innerText('#selectionCount')).trim() : '';
}

async function selectAllState(page) {
  return page.$eval('#selectAll', (b) => ({ checked: b.checked, indeterminate: b.indeterminate }));
}

async function shownActions(page) {
  return page.$$eval('#selectionBar .selOptBtns', (btns) => btns
    .filter((b) => b.offsetParent !== null).map((b) => b.textContent.trim()));
}

async function clickSelectAll(page) {
  await page.click('#selectAll');
}

test('select, select all and Shift ranges; the selection survives sorting, the filter and relisting', async () => {
  const page = await pageAs('alice', '#/one');
  assert.deepEqual(await t.rowNames(page), ['del', 'sub', 'a.txt', 'b.txt', 'c.txt', 'd.txt', 'e.txt']);
  assert.equal(await countText(page), '');
  assert.equal(await box(page, 'a.txt').getAttribute('aria-label'), '选择 a.txt');
  assert.equal(await page.getAttribute('#selectAll', 'aria-label'), '全选');

  await box(page, 'a.txt').click();
  assert.equal(await countText(page), '已选 1 项');
  assert.deepEqual(await shownActions(page), ALL_ACTIONS);
  await box(page, 'd.txt').click({ modifiers: ['Shift'] });
  assert.deepEqual(await checkedNames(page), ['a.txt', 'b.txt', 'c.txt', 'd.txt']);
  assert.equal(await countText(page), '已选 4 项');
  assert.deepEqual(await selectAllState(page), { checked: false, indeterminate: true });
  assert.equal(await t.row(page, 'b.txt').getAttribute('class'), 'fileitemTr selectedTr');

  // Sorting keeps the selection, and a range then follows the order on the page.
  await page.locator('#table thead th', { hasText: '文件' }).click();
  assert.deepEqual(await t.rowNames(page), ['e.txt', 'd.txt', 'c.txt', 'b.txt', 'a.txt', 'sub', 'del']);
  assert.deepEqual(await checkedNames(page), ['d.txt', 'c.txt', 'b.txt', 'a.txt']);
  await box(page, 'sub').click({ modifiers: ['Shift'] });
  assert.deepEqual(await checkedNames(page), ['d.txt', 'c.txt', 'b.txt', 'a.txt', 'sub']);
  assert.equal(await countText(page), '已选 5 项');

  // The filter hides selected entries without forgetting them; select all takes what it shows.
  await page.locator('#searchText').pressSequentially('E.');
  await t.filterShown(page, 'E.');
  assert.deepEqual(await t.rowNames(page), ['e.txt']);
  assert.equal(await countText(page), '已选 5 项');
  assert.deepEqual(await selectAllState(page), { checked: false, indeterminate: false });
  await clickSelectAll(page);
  assert.equal(await countText(page), '已选 6 项');
  // Ending the filter lists the folder again: the selection is still there.
  await t.listedBy(page, () => page.locator('#searchText').press('Escape'));
  assert.deepEqual(await checkedNames(page), ['e.txt', 'd.txt', 'c.txt', 'b.txt', 'a.txt', 'sub']);
  assert.deepEqual(await selectAllState(page), { checked: false, indeterminate: true });

  // Select all, then none; the box in the header does not sort.
  const order = await t.rowNames(page);
  await clickSelectAll(page);
  assert.equal(await countText(page), '已选 7 项');
  assert.deepEqual(await selectAllState(page), { checked: true, indeterminate: false });
  await clickSelectAll(page);
  assert.equal(await countText(page), '');
  assert.deepEqual(await t.rowNames(page), order);
  assert.deepEqual(await page.evaluate(() => localStorage.getItem('sortDirectionClass')), 'sort_desc');

  // The boxes are real inputs: the keyboard selects too.
  await box(page, 'c.txt').focus();
  await page.keyboard.press('Space');
  assert.equal(await countText(page), '已选 1 项');

  // Another folder starts with nothing selected, and so does the way back.
  await t.listedBy(page, () => t.row(page, 'sub').locator('.fileLink').click());
  assert.equal(await countText(page), '');
  assert.deepEqual(await checkedNames(page), []);
  await t.listedBy(page, () => page.click('#breadcrumb .bcUp'));
  assert.deepEqual(await checkedNames(page), []);
  assert.equal(await countText(page), '');
  // Also when the other folder cannot be listed.
  await box(page, 'c.txt').click();
  await t.gotoList(page, server.url + '#/one/not-there');
  assert.equal(await countText(page), '');
  t.noErrors(page);
  await page.context().close();
});

test('the actions on a selection are those every selected entry allows', async () => {
  const cases = [
    // account, hash, selected, actions shown
    ['reader', '#/one', ['a.txt'], ['下载所选', '复制到…']],
    ['', '#/one', ['a.txt', 'sub'], ['下载所选', '复制到…']],
    ['bob', '#/one', ['a.txt'], ['下载所选', '移动到…', '复制到…']],
    ['alice', '#/one', ['a.txt', 'sub'], ALL_ACTIONS],
    // At the virtual root every share has its own masks: bob may write in "one" only.
    ['bob', '', ['one', 'two'], ['下载所选', '移动到…', '复制到…']],
    ['bob', '', ['one', 'three'], ['下载所选', '复制到…']],
  ];
  for (const [user, hash, names, actions] of cases) {
    const page = await pageAs(user, hash);
    for (const name of names) await box(page, name).click();
    const what = `${user || 'guest'} ${hash} ${names}`;
    assert.equal(await countText(page), `已选 ${names.length} 项`, what);
    assert.deepEqual(await shownActions(page), actions, what);
    t.noErrors(page);
    await page.context().close();
  }
});

async function dialogButton(page, text) {
  return page.locator('.jconfirm-box .jconfirm-buttons button', { hasText: text });
}

test('bulk delete asks once, removes each entry, reports what failed and lists once', async () => {
  const del = path.join(server.root, 'del');
  t.makeTree(del, { 'k1.txt': '1', 'k 2#%.txt': '2', 'gone.txt': 'g', 'keep.txt': 'k', dir: { inner: { 'deep.txt': 'd' } } });
  const page = await pageAs('alice', '#/one/del');
  for (const name of ['k1.txt', 'gone.txt', 'dir', 'k 2#%.txt']) await box(page, name).click();
  // Removed behind the page's back: its removal fails.
  fs.rmSync(path.join(del, 'gone.txt'));
  const requests = [];
  page.on('request', (r) => { if (r.url().includes('/tavu/')) requests.push(r.method() + ' ' + r.url().replace(/.*\/tavu\//, '').replace(/&_=\d+$/, '')); });
  await page.click('#delSelBtn');
  await t.expectDialog(page, '确定删除所选的 4 项?');
  assert.deepEqual(requests, [], 'nothing is removed before the answer');
  await t.listedBy(page, async () => (await dialogButton(page, '确认')).click());
  await page.locator('.bulkFailList li').first().waitFor();
  assert.equal((await page.innerText('.jconfirm-box .jconfirm-title')).trim(), '删除失败');
  assert.equal((await page.innerText('.bulkLead')).trim(), '以下 1 项未能删除：');
  assert.deepEqual(await page.$$eval('.bulkFailList li', (lis) => lis.map((li) => li.textContent)),
    ['gone.txt：invalid parameter']);
  assert.deepEqual(requests, [...Array(4).fill('DELETE rmfiles'), 'GET files?filepath=/one/del']);
  assert.deepEqual(await t.rowNames(page), ['keep.txt']);
  assert.deepEqual(fs.readdirSync(del), ['keep.txt']);
  assert.equal(await countText(page), '');
  await t.closeDialogs(page);

  // A shared folder itself is never removed: the server's refusal is what the page reports.
  await t.gotoList(page, server.url);
  await box(page, 'two').click();
  await page.click('#delSelBtn');
  await t.expectDialog(page, '确定删除所选的 1 项?');
  await t.listedBy(page, async () => (await dialogButton(page, '确认')).click());
  await page.locator('.bulkFailList li').first().waitFor();
  assert.deepEqual(await page.$$eval('.bulkFailList li', (lis) => lis.map((li) => li.textContent)),
    ['two：forbidden']);
  assert.ok(fs.existsSync(path.join(server.roots[1], 'z.txt')));
  t.noErrors(page);
  await page.context().close();
});

test('the target dialog browses the folders and takes only a folder that can take the selection', async () => {
  // account, hash, selected, action, folders clicked in the dialog (".." goes up), shown path,
  // the reason it cannot be chosen ('' when it can)
  const cases = [
    ['bob', '#/one', ['a.txt'], '#moveSelBtn', [], '目标目录：/one', '目标目录就是所选项目所在的目录'],
    ['bob', '#/one', ['a.txt'], '#moveSelBtn', ['sub'], '目标目录：/one/sub', ''],
    ['bob', '#/one', ['a.txt'], '#moveSelBtn', ['sub', 'deeper', '..'], '目标目录：/one/sub', ''],
    ['bob', '#/one', ['a.txt'], '#moveSelBtn', ['..'], '目标目录：根目录', '虚拟目录下不能进行文件操作！'],
    ['bob', '#/one', ['a.txt'], '#copySelBtn', ['..', 'three'], '目标目录：/three', '没有该目录的写入权限'],
    // Without D an entry may move within its share only; a copy may leave it.
    ['bob', '#/one', ['a.txt'], '#moveSelBtn', ['..', 'two'], '目标目录：/two', '没有删除权限，所选项目只能在所在的共享目录内移动'],
    ['bob', '#/one', ['a.txt'], '#copySelBtn', ['..', 'two'], '目标目录：/two', ''],
    ['alice', '#/one', ['a.txt'], '#moveSelBtn', ['..', 'two'], '目标目录：/two', ''],
    ['alice', '#/one', ['a.txt', 'sub'], '#copySelBtn', ['sub', 'deeper'], '目标目录：/one/sub/deeper',
      '不能复制到所选目录自身或其子目录中'],
  ];
  for (const [user, hash, names, button, clicks, shownPath, refusal] of cases) {
    const what = `${user} ${names} ${button} ${clicks}`;
    const page = await pageAs(user, hash);
    for (const name of names) await box(page, name).click();
    const asked = [];
    page.on('request', (r) => { if (/\/tavu\/(move|copy)/.test(r.url())) asked.push(r.url()); });
    await t.listedBy(page, () => page.click(button), (r) => r.url().includes('/tavu/files?filepath=/one'));
    assert.equal((await page.innerText('.jconfirm-box .jconfirm-title')).trim(),
      button === '#moveSelBtn' ? '移动到…' : '复制到…', what);
    for (const folder of clicks) {
      const item = folder === '..' ? page.locator('.targetList .targetUp')
        : page.locator('.targetList .targetFolder', { has: page.locator('.targetName', { hasText: new RegExp('^' + folder + '$') }) });
      await t.listedBy(page, () => item.click());
    }
    assert.equal(await page.innerText('.targetPath'), shownPath, what);
    assert.equal(await page.innerText('.targetHint'), refusal, what);
    assert.equal(await (await dialogButton(page, '选择此目录')).isDisabled(), refusal !== '', what);
    await (await dialogButton(page, '取消')).click();
    await page.waitForFunction(() => !document.querySelector('.jconfirm'));
    assert.deepEqual(asked, [], what);
    assert.equal(await countText(page), `已选 ${names.length} 项`, what);
    t.noErrors(page);
    await page.context().close();
  }
});
