'use strict';
// Browsing in the page: fragment navigation, breadcrumbs, sorting and both searches.

const fs = require('node:fs');
const path = require('node:path');
const { test, before, after } = require('node:test');
const t = require('./support');

const { assert } = t;
let server;
let browser;

const T0 = new Date('2024-03-01T10:00:00Z').getTime() / 1000;

before(async () => {
  const many = {};
  for (let i = 0; i < 101; i++) many[`hit${String(i).padStart(3, '0')}.dat`] = '';
  // Enough entries for the page's long-list layout.
  const long = {};
  for (let i = 0; i < 420; i++) long[`entry ${String(i).padStart(3, '0')}.bin`] = Buffer.alloc((i * 37) % 500);
  long['zz folder'] = {};
  many.long = long;
  server = await t.startServer({
    shares: {
      share: {
        docs: {
          sub: { deep: { 'inner.txt': 'inner' } },
          'x&y#1.txt': 'amp and hash',
          'Report.txt': 'r',
        },
        'a #&%b': { 'odd.txt': 'odd' },
        zeta: {
          'ÄrgerÖl.md': 'a', 'İstanbul-notes.txt': 'i', '𝒜bc文件.txt': 'b', 'Straße.TXT': 's',
        },
        many,
        'big.bin': Buffer.alloc(3 * 1024 * 1024),
        'mid.bin': Buffer.alloc(1536),
        'small.bin': Buffer.alloc(100),
        'nine.bin': Buffer.alloc(9),
        'empty.txt': '',
        'Apple.txt': 'apple',
      },
    },
  });
  // Distinct modification times so that the time column has a defined order.
  const times = { 'big.bin': 3, 'mid.bin': 1, 'small.bin': 4, 'nine.bin': 2, 'empty.txt': 5, 'Apple.txt': 6 };
  for (const [name, k] of Object.entries(times)) {
    fs.utimesSync(path.join(server.root, name), T0 + k * 3600, T0 + k * 3600);
  }
  browser = await t.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

test('the fragment names the directory and the breadcrumbs lead back', async () => {
  const page = await t.openPage(browser, server.url);
  assert.deepEqual(await t.breadcrumbTexts(page), ['根目录']);

  await t.listedBy(page, () => t.row(page, 'docs').locator('.fileLink').click());
  assert.equal(new URL(page.url()).hash, '#/docs');
  assert.deepEqual(await t.breadcrumbTexts(page), ['返回上一层 | 根目录', 'docs']);

  await t.listedBy(page, () => t.row(page, 'sub').locator('.fileLink').click());
  await t.listedBy(page, () => t.row(page, 'deep').locator('.fileLink').click());
  assert.equal(new URL(page.url()).hash, '#/docs/sub/deep');
  assert.deepEqual(await t.rowNames(page), ['inner.txt']);
  assert.deepEqual(await t.breadcrumbTexts(page), ['返回上一层 | 根目录', 'docs', 'sub', 'deep']);

  // A middle element, the parent link, the root link and the browser's back button.
  await t.listedBy(page, () => page.locator('#breadcrumb a', { hasText: /^docs$/ }).click());
  assert.equal(new URL(page.url()).hash, '#/docs');
  await t.listedBy(page, () => page.goBack());
  assert.equal(new URL(page.url()).hash, '#/docs/sub/deep');
  await t.listedBy(page, () => page.locator('#breadcrumb .bcUp').click());
  assert.equal(new URL(page.url()).hash, '#/docs/sub');
  await t.listedBy(page, () => page.locator('#breadcrumb .bcRoot').click());
  assert.deepEqual(await t.breadcrumbTexts(page), ['根目录']);

  // A name with a blank, "#", "&" and "%" travels encoded and shows decoded.
  await t.listedBy(page, () => t.row(page, 'a #&%b').locator('.fileLink').click());
  assert.equal(new URL(page.url()).hash, '#/' + encodeURIComponent('a #&%b'));
  assert.deepEqual(await t.rowNames(page), ['odd.txt']);
  assert.deepEqual(await t.breadcrumbTexts(page), ['返回上一层 | 根目录', 'a #&%b']);
  const href = await t.row(page, 'odd.txt').locator('.fileLink').getAttribute('href');
  assert.equal(href, '/tavu/shared/' + encodeURIComponent('a #&%b') + '/odd.txt');
  const res = await page.request.get(new URL(href, server.url).href);
  assert.equal(await res.text(), 'odd');

  // Opening an address with a fragment lists that directory directly.
  await t.gotoList(page, server.url + '#/docs/sub');
  assert.deepEqual(await t.rowNames(page), ['deep']);
  t.noErrors(page);
  await page.context().close();
});

async function sortBy(page, header) {
  await page.locator('#table thead th', { hasText: header }).click();
}

async function headerState(page) {
  return page.$$eval('#table thead th', (ths) => ths.map((th) => {
    const glyph = th.querySelector('.glyphicon');
    return [th.className.match(/sort_(asc|desc)/)?.[0] || '',
      glyph ? (glyph.className.includes('chevron-up') ? 'up' : 'down') : ''];
  }));
}

test('sorting by each column keeps directories together and survives a reload', async () => {
  const page = await t.openPage(browser, server.url);
  const dirs = ['a #&%b', 'docs', 'many', 'zeta'];
  // Default: name ascending, directories first, then files by character code.
  assert.deepEqual(await t.rowNames(page),
    [...dirs, 'Apple.txt', 'big.bin', 'empty.txt', 'mid.bin', 'nine.bin', 'small.bin']);
  assert.deepEqual((await headerState(page))[0], ['sort_asc', 'up']);

  const sortedDirs = dirs.slice().sort();
  const table = [
    // header clicked, header class, expected file order, directories before (true) or after files
    ['文件', 'sort_desc', ['small.bin', 'nine.bin', 'mid.bin', 'empty.txt', 'big.bin', 'Apple.txt'], false],
    ['大小', 'sort_asc', ['empty.txt', 'Apple.txt', 'nine.bin', 'small.bin', 'mid.bin', 'big.bin'], true],
    ['大小', 'sort_desc', ['big.bin', 'mid.bin', 'small.bin', 'nine.bin', 'Apple.txt', 'empty.txt'], false],
    ['修改时间', 'sort_asc', ['mid.bin', 'nine.bin', 'big.bin', 'small.bin', 'empty.txt', 'Apple.txt'], true],
  ];
  for (const [header, cls, files, dirsFirst] of table) {
    await sortBy(page, header);
    const names = await t.rowNames(page);
    const index = ['文件', '大小', '修改时间'].indexOf(header);
    const state = await headerState(page);
    assert.deepEqual(state[index], [cls, cls === 'sort_asc' ? 'up' : 'down'], header);
    assert.equal(state.filter((s) => s[0]).length, 1, 'one sorted header');
    const dirPart = dirsFirst ? names.slice(0, 4) : names.slice(6);
    const filePart = dirsFirst ? names.slice(4) : names.slice(0, 6);
    assert.deepEqual(dirPart.slice().sort(), sortedDirs, header + ' ' + cls);
    assert.deepEqual(filePart, files, header + ' ' + cls);
  }
  // The "操作" column does not sort.
  const before = await t.rowNames(page);
  await sortBy(page, '操作');
  assert.deepEqual(await t.rowNames(page), before);

  assert.deepEqual(await page.evaluate(() => [localStorage.getItem('sortColumn'),
    localStorage.getItem('sortDirectionClass')]), ['3', 'sort_asc']);
  await sortBy(page, '修改时间');
  await t.listedBy(page, () => page.reload());
  assert.deepEqual((await headerState(page))[2], ['sort_desc', 'down']);
  const names = await t.rowNames(page);
  assert.deepEqual(names.slice(0, 6), ['Apple.txt', 'empty.txt', 'small.bin', 'big.bin', 'nine.bin', 'mid.bin']);
  // Sizes: zero bytes and directories show nothing.
  const sizes = await page.$$eval('#filelist tr', (rows) => rows.map((r) => [
    r.querySelector('.fileLink').textContent, r.children[1].textContent]));
  const bySize = Object.fromEntries(sizes);
  assert.equal(bySize['empty.txt'], '');
  assert.equal(bySize.docs, '');
  assert.equal(bySize['mid.bin'], '1.5K');
  assert.equal(bySize['big.bin'], '3M');
  assert.equal(bySize['small.bin'], '100B');
  t.noErrors(page);
  await page.context().close();
});

test('size texts follow the 1024 steps', async () => {
  const page = await t.openPage(browser, server.url);
  const cases = [[0, ''], [-5, ''], [1, '1B'], [512, '512B'], [1023, '1023B'], [1024, '1K'],
    [1536, '1.5K'], [1048576, '1M'], [1e12, '931.32G'], [Math.pow(1024, 4), '1T'],
    [Math.pow(1024, 6) * 3, '3E'], [Math.pow(1024, 7), '1024E']];
  for (const [size, text] of cases) {
    assert.equal(await page.evaluate((s) => window.tavuSizeText(s), size), text, String(size));
  }
  await page.context().close();
});

test('in-page search filters the cached listing and Escape ends it', async () => {
  const page = await t.openPage(browser, server.url + '#/docs');
  // Without a stored mode the field offers the in-page search.
  assert.equal(await page.getAttribute('#searchText', 'placeholder'), '搜索当前页面...');
  assert.equal(await page.isVisible('#btnSearch'), false);

  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  await page.locator('#searchText').pressSequentially('rEP');
  // The filter runs once typing pauses.
  await t.filterShown(page, 'rEP');
  // The matched part shows in red in the name's own letters, not as typed.
  assert.deepEqual(await t.rowNames(page), ['Report.txt']);
  assert.equal(await page.locator('#filelist .fileLink .hit').innerText(), 'Rep');
  assert.equal(await page.locator('#filelist .fileLink .hit').evaluate((e) => getComputedStyle(e).color),
    'rgb(204, 0, 0)');
  assert.deepEqual(await t.breadcrumbTexts(page), ['根目录', 'docs', '搜索"rEP"结果']);
  assert.deepEqual(requests.filter((u) => u.includes('/tavu/')), [], 'the filter asks no server');

  await page.locator('#searchText').fill('');
  await t.listedBy(page, () => page.locator('#searchText').press('Backspace'));
  assert.deepEqual(await t.rowNames(page), ['sub', 'Report.txt', 'x&y#1.txt']);

  await page.locator('#searchText').pressSequentially('x&');
  await t.filterShown(page, 'x&');
  assert.deepEqual(await t.rowNames(page), ['x&y#1.txt']);
  await t.listedBy(page, () => page.locator('#searchText').press('Escape'));
  assert.equal(await page.inputValue('#searchText'), '');
  assert.deepEqual(await t.breadcrumbTexts(page), ['返回上一层 | 根目录', 'docs']);
  assert.equal(await t.rowNames(page).then((n) => n.length), 3);
  t.noErrors(page);
  await page.context().close();
});

// The name of each row cut where its red part begins and ends.
async function highlightParts(page) {
  return page.$$eval('#filelist tr.fileitemTr .fileName', (names) => names.map((n) => {
    const hit = n.querySelector('.hit');
    if (!hit) return [n.textContent];
    const before = hit.previousSibling ? hit.previousSibling.textContent : '';
    const after = hit.nextSibling ? hit.nextSibling.textContent : '';
    return [before, hit.textContent, after];
  }));
}

test('the highlight marks the matched part in the name\'s own letters', async () => {
  const page = await t.openPage(browser, server.url + '#/zeta');
  const cases = [
    // typed, the rows with their name cut around the red part
    ['ärger', [['', 'Ärger', 'Öl.md']]],
    // "İ" grows by one code unit in lower case; the red part must not shift.
    ['NOTES', [['İstanbul-', 'notes', '.txt']]],
    // A character beyond the 16-bit range before the match.
    ['文件.T', [['𝒜bc', '文件.t', 'xt']]],
    ['straße.t', [['', 'Straße.T', 'XT']]],
    // Character by character, as the server compares: "ß" is not "SS".
    ['STRASSE', []],
    ['𝒜B', [['', '𝒜b', 'c文件.txt']]],
  ];
  for (const [typed, rows] of cases) {
    await page.fill('#searchText', typed);
    await page.locator('#searchText').press('End');
    await t.filterShown(page, typed);
    assert.deepEqual(await highlightParts(page), rows, typed);
  }
  t.noErrors(page);
  await page.context().close();
});

test('server search sends "&" and "#" unchanged and shows results with their paths', async () => {
  const page = await t.openPage(browser, server.url);
  await page.click('#searchMenuBtn');
  await page.locator('text=在整个服务器中搜索').click();
  assert.equal(await page.getAttribute('#searchText', 'placeholder'), '搜索服务器...');
  assert.equal(await page.isVisible('#btnSearch'), true);
  assert.equal(await page.evaluate(() => localStorage.getItem('searchMode')), '2');

  await page.fill('#searchText', 'y#1');
  const [req] = await Promise.all([
    page.waitForRequest((r) => r.url().includes('/tavu/search')),
    page.locator('#searchText').press('Enter'),
  ]);
  assert.equal(new URL(req.url()).searchParams.get('str'), 'y#1');
  await t.waitListed(page);
  assert.deepEqual(await t.rowNames(page), ['x&y#1.txt']);
  assert.deepEqual(await t.breadcrumbTexts(page), ['根目录', '搜索"y#1"结果']);

  // The server's results show their matched part in the name's own letters too.
  for (const [typed, rows] of [['REPORT', [['', 'Report', '.txt']]], ['Ärger', [['', 'Ärger', 'Öl.md']]]]) {
    await page.fill('#searchText', typed);
    await t.listedBy(page, () => page.locator('#searchText').press('Enter'), '/tavu/search');
    assert.deepEqual(await highlightParts(page), rows, typed);
  }

  await page.fill('#searchText', 'x&y');
  const [req2] = await Promise.all([
    page.waitForRequest((r) => r.url().includes('/tavu/search')),
    page.click('#btnSearch'),
  ]);
  assert.equal(new URL(req2.url()).searchParams.get('str'), 'x&y');
  await t.waitListed(page);
  const link = t.row(page, 'x&y#1.txt').locator('.fileLink');
  const href = await link.getAttribute('href');
  assert.equal(href, '/tavu/shared/docs/' + encodeURIComponent('x&y#1.txt'));
  assert.equal(await (await page.request.get(new URL(href, server.url).href)).text(), 'amp and hash');

  // Results from several directories, directories first.
  await page.fill('#searchText', 'inner');
  await t.listedBy(page, () => page.locator('#searchText').press('Enter'), '/tavu/search');
  assert.equal(await t.row(page, 'inner.txt').locator('.fileLink').getAttribute('href'),
    '/tavu/shared/docs/sub/deep/inner.txt');

  // A result is edited and renamed where it lies, not in the directory of the page.
  await t.row(page, 'inner.txt').locator('.btnEdit').click();
  await page.waitForFunction(() => {
    const a = document.querySelector('.jconfirm .editorArea');
    return a && !a.readOnly;
  });
  await page.locator('.jconfirm .editorArea').pressSequentially('+');
  await page.locator('.jconfirm button', { hasText: '保存' }).click();
  await t.expectDialog(page, '保存成功');
  await t.closeDialogs(page);
  assert.equal(fs.readFileSync(path.join(server.root, 'docs/sub/deep/inner.txt'), 'utf8'), 'inner+');

  await page.fill('#searchText', 'x&y');
  await t.listedBy(page, () => page.locator('#searchText').press('Enter'), '/tavu/search');
  await t.row(page, 'x&y#1.txt').locator('.btnRename').click();
  await page.waitForFunction(() => document.querySelector('.jconfirm .newName')?.value);
  await page.fill('.jconfirm .newName', 'x&y#2 %.txt');
  await t.listedBy(page, () => page.locator('.jconfirm .newName').press('Enter'));
  await page.waitForFunction(() => !document.querySelector('.jconfirm'));
  assert.ok(fs.existsSync(path.join(server.root, 'docs', 'x&y#2 %.txt')));

  // More than 100 matches: the browser alert.
  await page.fill('#searchText', 'hit');
  await page.locator('#searchText').press('Enter');
  await t.until(() => page.alerts.length > 0, 'the alert');
  assert.deepEqual(page.alerts, ['检索到的匹配项太多，请重新搜索！']);

  // The mode outlives the page.
  await t.listedBy(page, () => page.reload());
  assert.equal(await page.getAttribute('#searchText', 'placeholder'), '搜索服务器...');
  t.noErrors(page);
  await page.context().close();
});

test('server-search hits name their folder with a link that opens it', async () => {
  const page = await t.openPage(browser, server.url, { storage: { searchMode: '2' } });
  await page.fill('#searchText', 'inner');
  await t.listedBy(page, () => page.locator('#searchText').press('Enter'), '/tavu/search');
  const folder = t.row(page, 'inner.txt').locator('.rowMeta .hitFolder');
  assert.equal(await folder.innerText(), '/docs/sub/deep');
  assert.equal(await folder.isVisible(), true, 'shown at a laptop\'s width too');
  // A hit in the root names the root.
  await page.fill('#searchText', 'Apple');
  await t.listedBy(page, () => page.locator('#searchText').press('Enter'), '/tavu/search');
  assert.equal(await t.row(page, 'Apple.txt').locator('.hitFolder').innerText(), '根目录');
  await page.fill('#searchText', 'inner');
  await t.listedBy(page, () => page.locator('#searchText').press('Enter'), '/tavu/search');
  await t.listedBy(page, () => t.row(page, 'inner.txt').locator('.hitFolder').click());
  assert.equal(new URL(page.url()).hash, '#/docs/sub/deep');
  assert.deepEqual(await t.rowNames(page), ['inner.txt']);
  assert.equal(await page.locator('#filelist .hitFolder').count(), 0, 'a listing has no folder links');
  t.noErrors(page);
  await page.context().close();
});

test('a long folder is drawn whole, keeps its table roles, sorts and filters', async () => {
  const page = await t.openPage(browser, server.url + '#/many/long');
  const names = await t.rowNames(page);
  assert.equal(names.length, 421);
  assert.deepEqual(names.slice(0, 3), ['zz folder', 'entry 000.bin', 'entry 001.bin']);
  assert.equal(await page.getAttribute('#table', 'role'), 'table');
  assert.equal(await page.getAttribute('#filelist tr:first-child', 'role'), 'row');
  assert.equal(await page.getAttribute('#filelist tr:first-child td:first-child', 'role'), 'cell');
  await sortBy(page, '大小');
  const sizes = await page.$$eval('#filelist .sizeTd', (c) => c.map((e) => Number(e.getAttribute('data-sort'))));
  assert.deepEqual(sizes, sizes.slice().sort((a, b) => a - b));
  await page.locator('#searchText').pressSequentially('y 41');
  await t.filterShown(page, 'y 41');
  assert.deepEqual(await t.rowNames(page), ['entry 410.bin', 'entry 411.bin', 'entry 412.bin', 'entry 413.bin',
    'entry 414.bin', 'entry 415.bin', 'entry 416.bin', 'entry 417.bin', 'entry 418.bin', 'entry 419.bin']
    .sort((a, b) => (Number(a.slice(6, 9)) * 37) % 500 - (Number(b.slice(6, 9)) * 37) % 500));
  // Typing on: only the rows that still match stay, in the same order.
  await page.locator('#searchText').pressSequentially('9');
  await t.filterShown(page, 'y 419');
  assert.deepEqual(await t.rowNames(page), ['entry 419.bin']);
  await t.listedBy(page, () => page.locator('#searchText').press('Escape'));
  assert.equal((await t.rowNames(page)).length, 421);
  // A short folder is a plain table again.
  await t.gotoList(page, server.url + '#/docs');
  assert.equal(await page.getAttribute('#table', 'role'), null);
  t.noErrors(page);
  await page.context().close();
});

test('the client runs on the old jQuery of the old-browser page, and on the other pages', async () => {
  const page = await t.openPage(browser, server.url + '#/docs', {
    userAgent: 'Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1)',
  });
  assert.equal(await page.evaluate(() => window.jQuery.fn.jquery), '1.11.3');
  // The earlier search test renamed x&y#1.txt.
  assert.deepEqual(await t.rowNames(page), ['sub', 'Report.txt', 'x&y#2 %.txt']);
  await page.locator('#table thead th', { hasText: '文件' }).click();
  assert.deepEqual(await t.rowNames(page), ['x&y#2 %.txt', 'Report.txt', 'sub']);
  await t.row(page, 'Report.txt').locator('.btnRename').click();
  assert.equal(await page.locator('.jconfirm-title').innerText(), '文件重命名');
  await t.closeDialogs(page);
  t.noErrors(page);
  await page.context().close();

  // The contact page runs the same scripts; with no table there is nothing to list.
  const contact = await t.openPage(browser);
  const requests = [];
  contact.on('request', (r) => { if (r.url().includes('/tavu/')) requests.push(r.url()); });
  await contact.goto(server.url + 'contact');
  await contact.waitForLoadState('load');
  assert.equal(await contact.title(), '联系 - Mola File Explorer');
  assert.deepEqual(requests, []);
  t.noErrors(contact);
  await contact.context().close();
});
