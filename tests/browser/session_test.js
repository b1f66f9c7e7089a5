'use strict';
// Logging in and out, the expiry notice, and which buttons the access masks offer.

const fs = require('node:fs');
const path = require('node:path');
const { test, before, after } = require('node:test');
const t = require('./support');

const { assert } = t;
let browser;
const servers = [];

before(async () => {
  browser = await t.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  for (const s of servers) await s.stop();
});

async function serve(options) {
  const s = await t.startServer(options);
  servers.push(s);
  return s;
}

async function buttonsOf(page, name) {
  return t.row(page, name).locator('.handleTd .btn').evaluateAll((btns) => btns.map((b) => b.title));
}

async function login(page, user, pwd) {
  await page.click('#userBtn');
  await page.locator('#loginModal').waitFor({ state: 'visible' });
  // The dialog empties the password field half a second after it opens.
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'userInput');
  await page.fill('#userInput', user);
  await page.fill('#pwdInput', pwd);
  // A login that succeeds lists the folder again as the account.
  await t.listedBy(page, () => page.click('#btnLogin'));
}

// Drops files on the page; sizes other than the content's are faked for the size limit.
async function dropFiles(page, files) {
  await page.evaluate((list) => {
    const dropped = list.map(([name, size]) => {
      const file = new File(['abc'], name, { type: 'text/plain' });
      if (size !== 3) Object.defineProperty(file, 'size', { value: size });
      return file;
    });
    const ev = new DragEvent('drop', { bubbles: true, cancelable: true });
    Object.defineProperty(ev, 'dataTransfer', { value: { files: dropped, types: ['Files'] } });
    document.getElementById('filelist').dispatchEvent(ev);
  }, files);
}

// Drags a file over the page and drops it; tells what the page did with it at once (an
// accepted drop opens the upload dialog and asks the server before the handler returns).
async function dragAndDrop(page) {
  return page.evaluate(() => {
    const dt = new DataTransfer();
    dt.items.add(new File(['abc'], 'dropped.txt', { type: 'text/plain' }));
    const target = document.getElementById('filelist');
    const over = new DragEvent('dragover', { dataTransfer: dt, bubbles: true, cancelable: true });
    target.dispatchEvent(over);
    const during = getComputedStyle(document.body).backgroundColor;
    const drop = new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true });
    target.dispatchEvent(drop);
    const modal = window.jQuery('#progressModal').data('bs.modal');
    return {
      during,
      dropEffect: dt.dropEffect,
      // Taken or not, the browser must not open the file in place of the page.
      dropPrevented: drop.defaultPrevented,
      dialog: !!(modal && modal.isShown),
      requests: window.jQuery.active,
    };
  });
}

const REFUSED_DROP = {
  during: 'rgb(226, 226, 226)', dropEffect: 'none', dropPrevented: true, dialog: false, requests: 0,
};

async function uploadRows(page) {
  return page.$$eval('#progressModal .uploadRow', (rows) => rows.map((r) => [
    r.querySelector('.uploadFileName').textContent,
    r.querySelector('.progress-bar').textContent,
  ]));
}

async function writeButtonsVisible(page) {
  return page.$$eval('.wrOptBtns', (els) => els.map((e) => e.offsetParent !== null));
}

test('login, the account label, logout', async () => {
  const server = await serve({
    shares: { share: { pub: { 'a.txt': 'a' } } },
    args: ['--rule=::r|alice:s3cret:rwd'],
  });
  const page = await t.openPage(browser, server.url);
  assert.equal(await page.innerText('#userBtn'), '登录');
  assert.deepEqual(await writeButtonsVisible(page), [false, false, false, false]);
  assert.deepEqual(await buttonsOf(page, 'pub'), ['打包下载']);

  // The dialog focuses the user field and empties the password field.
  await page.click('#userBtn');
  await page.locator('#loginModal').waitFor({ state: 'visible' });
  await page.fill('#pwdInput', 'left over');
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'userInput' &&
    document.getElementById('pwdInput').value === '');

  // Both fields are required; nothing is sent without them.
  const sent = [];
  page.on('request', (r) => { if (r.url().includes('/tavu/session')) sent.push(r.method()); });
  await page.click('#btnLogin');
  await t.expectDialog(page, '用户和密码不能为空！');
  await t.closeDialogs(page);
  assert.deepEqual(sent, []);

  // Enter in the user field moves on; Enter in the password field logs in.
  await page.fill('#userInput', 'alice');
  await page.locator('#userInput').press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'pwdInput');
  await page.fill('#pwdInput', 'wrong');
  await page.locator('#pwdInput').press('Enter');
  await t.expectDialog(page, '用户或密码错误，请重新输入');
  await t.closeDialogs(page);
  assert.equal(await page.innerText('#userBtn'), '登录');

  await page.fill('#pwdInput', 's3cret');
  await t.listedBy(page, () => page.locator('#pwdInput').press('Enter'));
  await page.locator('#loginModal').waitFor({ state: 'hidden' });
  const label = page.locator('#userBtn i');
  assert.equal(await label.innerText(), 'alice');
  assert.equal(await label.evaluate((e) => getComputedStyle(e).color), 'rgb(30, 123, 30)');
  assert.equal(await label.evaluate((e) => getComputedStyle(e).fontStyle), 'italic');
  assert.deepEqual(await writeButtonsVisible(page), [true, true, true, true]);
  assert.deepEqual(await buttonsOf(page, 'pub'), ['打包下载', '分享', '重命名', '删除']);

  // The label comes back from the cookie after a reload.
  await t.listedBy(page, () => page.reload());
  assert.equal(await page.innerText('#userBtn'), 'alice');

  // Logging out asks first; "取消" keeps the session.
  await page.click('#userBtn');
  await t.expectDialog(page, '确定退出登录?');
  await page.locator('.jconfirm-box button', { hasText: '取消' }).click();
  assert.equal(await page.innerText('#userBtn'), 'alice');
  await page.click('#userBtn');
  await page.locator('.jconfirm-box').first().waitFor();
  await t.listedBy(page, () => page.locator('.jconfirm-box button', { hasText: '确认' }).click());
  await page.waitForFunction(() => document.getElementById('userBtn').textContent === '登录');
  assert.deepEqual(await writeButtonsVisible(page), [false, false, false, false]);
  const cookies = await page.context().cookies();
  assert.deepEqual(cookies.filter((c) => c.name === 'JWT' || c.name === 'user'), []);
  t.noErrors(page);
  await page.context().close();
});

test('an answer 401 resets the label and shows the expiry notice', async () => {
  const server = await serve({
    shares: { share: { pub: { 'a.txt': 'a' } } },
    args: ['--rule=::r|alice:s3cret:rwd'],
  });
  const page = await t.openPage(browser, server.url);
  await login(page, 'alice', 's3cret');
  assert.equal(await page.innerText('#userBtn'), 'alice');

  // A token the server no longer accepts, as after the session timeout.
  const host = new URL(server.url).hostname;
  await page.context().addCookies([{ name: 'JWT', value: 'e30.e30.bad', domain: host, path: '/' }]);
  await t.row(page, 'pub').locator('.fileLink').click();
  await t.expectDialog(page, '登录状态已过期，请重新登录');
  await page.locator('.jconfirm-box button', { hasText: '知道了' }).waitFor();
  assert.equal(await page.innerText('#userBtn'), '登录');
  // The notice closes itself after three seconds.
  await page.waitForFunction(() => !document.querySelector('.jconfirm'), null, { timeout: 6000 });

  // A 401 while checking a dropped file closes the upload dialog and sends nothing.
  await login(page, 'alice', 's3cret');
  const uploads = [];
  page.on('request', (r) => { if (r.url().includes('/tavu/upload')) uploads.push(r.url()); });
  await page.context().addCookies([{ name: 'JWT', value: 'e30.e30.bad', domain: host, path: '/' }]);
  await dropFiles(page, [['a.txt', 3], ['b.txt', 3]]);
  await t.expectDialog(page, '登录状态已过期，请重新登录');
  await page.locator('#progressModal').waitFor({ state: 'hidden' });
  assert.deepEqual(uploads, []);
  t.noErrors(page);
  await page.context().close();
});

test('after a 401 the page lists the folder as the guest, with the guest\'s buttons', async () => {
  const server = await serve({
    shares: { share: { pub: { 'a.txt': 'a' } } },
    args: ['--rule=::r|alice:s3cret:rwd'],
  });
  const host = new URL(server.url).hostname;
  const page = await t.openPage(browser, server.url);
  const statuses = [];
  page.on('response', (r) => { if (r.url().includes('/tavu/files?')) statuses.push(r.status()); });
  const guestListing = (r) => r.url().includes('/tavu/files?') && r.status() === 200;

  const cases = [
    // what meets the 401, the folder it starts in, what it does, the listings' answers
    ['a listing', '', () => t.row(page, 'pub').locator('.fileLink').click(), [401, 200]],
    ['a new folder', '#/pub', async () => {
      await page.click('#createdirBtn');
      await page.fill('.jconfirm .newDirName', 'made');
      await page.locator('.jconfirm button', { hasText: '创建' }).click();
    }, [200]],
    ['a dropped file', '#/pub', () => dropFiles(page, [['b.txt', 3]]), [200]],
  ];
  for (const [what, start, action, listings] of cases) {
    if (page.url() === server.url + start) {
      await t.listedBy(page, () => page.reload());
    } else {
      await t.gotoList(page, server.url + start);
    }
    if (!(await page.innerText('#userBtn')).includes('alice')) await login(page, 'alice', 's3cret');
    assert.deepEqual(await writeButtonsVisible(page), [true, true, true, true], what);
    // A token the server no longer accepts, as after the session timeout.
    await page.context().addCookies([{ name: 'JWT', value: 'e30.e30.bad', domain: host, path: '/' }]);
    statuses.length = 0;
    await t.listedBy(page, action, guestListing);
    await t.expectDialog(page, '登录状态已过期，请重新登录');
    assert.equal(await page.innerText('#userBtn'), '登录', what);
    assert.deepEqual(statuses, listings, what);
    assert.equal(new URL(page.url()).hash, '#/pub', what);
    assert.deepEqual(await t.rowNames(page), ['a.txt'], what);
    assert.deepEqual(await buttonsOf(page, 'a.txt'), ['下载', '扫码下载'], what);
    assert.deepEqual(await writeButtonsVisible(page), [false, false, false, false], what);
    // Where the upload buttons are hidden, a drop is refused too.
    assert.deepEqual(await dragAndDrop(page), REFUSED_DROP, what);
    await t.closeDialogs(page);
  }
  assert.equal(fs.existsSync(path.join(server.root, 'pub', 'made')), false);
  assert.equal(fs.existsSync(path.join(server.root, 'pub', 'b.txt')), false);

  // A token cookie that the server's clearing cannot reach: the page asks once more as the
  // guest, meets the 401 again and stops there with an empty table.
  await page.context().addCookies([{ name: 'JWT', value: 'e30.e30.bad', domain: host, path: '/tavu' }]);
  statuses.length = 0;
  let refused = 0;
  await t.listedBy(page, () => page.reload(),
    (r) => r.url().includes('/tavu/files?') && r.status() === 401 && ++refused === 2);
  assert.deepEqual(statuses, [401, 401]);
  assert.deepEqual(await t.rowNames(page), []);
  assert.deepEqual(await writeButtonsVisible(page), [false, false, false, false]);
  t.noErrors(page);
  await page.context().close();
});

test('masks decide the buttons; the virtual root hides the write actions', async () => {
  const big = Buffer.alloc(1048576, 'a');
  const server = await serve({
    shares: {
      one: {
        'notes.TXT': big,
        'over.txt': Buffer.concat([big, Buffer.from('b')]),
        'pic.png': 'not really',
        folder: { inner: {}, 'x.txt': 'x' },
        leaf: { 'y.txt': 'y' },
      },
      two: { 'z.txt': 'z' },
      secret: { 's.txt': 's' },
    },
    args: ['--rule=::r:secret:|alice:s3cret:rwd|bob:pw:r:one:rw'],
    config: 'folder.download = leaf\n',
  });
  const page = await t.openPage(browser, server.url);

  // Virtual root as the guest: no write actions, the hidden share is absent.
  assert.deepEqual(await t.rowNames(page), ['one', 'two']);
  assert.deepEqual(await writeButtonsVisible(page), [false, false, false, false]);

  await login(page, 'alice', 's3cret');
  assert.deepEqual(await t.rowNames(page), ['one', 'secret', 'two']);
  // Even with "W" the four write actions stay hidden at the virtual root.
  assert.deepEqual(await writeButtonsVisible(page), [false, false, false, false]);
  assert.equal(await page.isVisible('#searchCtrl'), true);

  // The toolbar offers no uploads at the virtual root, and a drop is not taken there either.
  assert.deepEqual(await dragAndDrop(page), REFUSED_DROP);

  await t.gotoList(page, server.url + '#/one');
  assert.deepEqual(await writeButtonsVisible(page), [true, true, true, true]);
  // Where uploads show, a drop is taken; a file beyond 10^12 bytes is refused before anything
  // is sent.
  await dropFiles(page, [['huge.bin', 2e12]]);
  await page.waitForFunction(() => document.querySelectorAll('#progressModal .uploadError').length === 1);
  assert.deepEqual(await uploadRows(page), [['huge.bin', '超出最大文件大小限制： 931.32G']]);
  await page.click('#progressModal .uploadFooterBtn');
  await page.locator('#progressModal').waitFor({ state: 'hidden' });
  const cases = [
    // entry, buttons shown for alice (mask "RWD", guest "R" on one); a named account that
    // may read shares
    ['notes.TXT', ['下载', '扫码下载', '分享', '重命名', '编辑文本', '删除']],
    ['over.txt', ['下载', '扫码下载', '分享', '重命名', '删除']],
    ['pic.png', ['下载', '扫码下载', '分享', '重命名', '删除']],
    ['folder', ['分享', '重命名', '删除']],
    ['leaf', ['打包下载', '分享', '重命名', '删除']],
  ];
  for (const [name, buttons] of cases) assert.deepEqual(await buttonsOf(page, name), buttons, name);
  assert.equal(await t.row(page, 'leaf').locator('.btnDlDir').getAttribute('href'),
    '/tavu/downloaddir/one/leaf.zip');

  // Where the guest may not read, nobody gets a QR code to hand out.
  await t.gotoList(page, server.url + '#/secret');
  assert.deepEqual(await buttonsOf(page, 's.txt'), ['下载', '分享', '重命名', '编辑文本', '删除']);

  // bob may write in "one" but not delete; elsewhere he may only read.
  await page.context().clearCookies();
  await t.gotoList(page, server.url + '#/one');
  await t.listedBy(page, () => page.reload());
  await login(page, 'bob', 'pw');
  assert.deepEqual(await buttonsOf(page, 'notes.TXT'), ['下载', '扫码下载', '分享', '重命名', '编辑文本']);
  await t.gotoList(page, server.url + '#/two');
  assert.deepEqual(await buttonsOf(page, 'z.txt'), ['下载', '扫码下载', '分享']);
  assert.deepEqual(await writeButtonsVisible(page), [false, false, false, false]);
  t.noErrors(page);
  await page.context().close();
});
