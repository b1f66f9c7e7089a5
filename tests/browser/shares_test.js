'use strict';
// Share links from the page: the "分享" action makes a link shown with its QR code, the link
// opens without an account (a file, a folder's page, the password page), and the list of
// one's links ends them.

const { test, before, after } = require('node:test');
const t = require('./support');

const { assert } = t;
let browser;
let server;

before(async () => {
  browser = await t.launchBrowser();
  server = await t.startServer({
    shares: {
      share: {
        'notes.txt': 'shared words',
        photos: { 'a.txt': 'in the folder', sub: { 'b.txt': 'below' } },
        secret: { 's.txt': 'secret words' },
        album: {
          'x.png': t.pngPicture(120, 80, (x, y) => [200, x % 256, y % 256]),
          'y.png': t.pngPicture(80, 120, (x, y) => [x % 256, 180, y % 256]),
          'z.txt': 'not a picture',
        },
      },
    },
    args: ['--rule=::r:secret:|anna:pw:rwd'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

// Makes a link through the row's "分享" action; returns the address the dialog shows.
async function shareFromRow(page, name, password) {
  await t.row(page, name).locator('.btnShare').click();
  const dialog = page.locator('.jconfirm-box').filter({ hasText: '创建链接' });
  await dialog.waitFor({ state: 'visible' });
  if (password) await dialog.locator('#sharePassword').fill(password);
  const created = page.waitForResponse((r) => r.url().endsWith('/tavu/shares') &&
    r.request().method() === 'POST');
  await dialog.getByText('创建链接').click();
  assert.equal((await created).status(), 201);
  await page.locator('#qrModal').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#qrName').textContent(), name);
  const link = await page.locator('#qrLinkText').textContent();
  assert.match(link, /^http:\/\/127\.0\.0\.1:\d+\/s\/[A-Za-z0-9_-]{22}$/);
  assert.ok(await page.locator('#qrcode img, #qrcode canvas').count() > 0, 'a QR code is drawn');
  await page.click('#qrModal #btnClose');
  await page.locator('#qrModal').waitFor({ state: 'hidden' });
  return link;
}

test('a named account shares a file and a folder that open without an account', async () => {
  const page = await t.openPage(browser, server.url);
  assert.equal(await t.row(page, 'notes.txt').locator('.btnShare').count(), 0, 'not for the guest');
  await t.logIn(page, server.url, 'anna', 'pw');
  await t.gotoList(page, server.url);
  assert.ok(await page.locator('#mySharesBtn').isVisible());

  const fileLink = await shareFromRow(page, 'notes.txt');
  const folderLink = await shareFromRow(page, 'photos');
  await t.screenshot(page, 'shares-created');

  const visitor = await browser.newContext();
  const response = await visitor.request.get(fileLink);
  assert.equal(response.status(), 200);
  assert.equal(await response.text(), 'shared words');

  const guest = await visitor.newPage();
  await guest.goto(folderLink);
  assert.ok(guest.url().endsWith('/'), 'the folder page has its own address');
  const names = await guest.locator('#shareEntries .shareEntry .entryLink').allTextContents();
  assert.deepEqual(names.map((n) => n.trim()), ['sub', 'a.txt']);
  assert.ok(await guest.getByText('下载整个文件夹').isVisible());
  await guest.locator('.entryLink', { hasText: 'sub' }).click();
  await guest.waitForURL(/\/sub\/$/);
  assert.deepEqual((await guest.locator('.entryLink').allTextContents()).map((n) => n.trim()),
    ['b.txt']);
  const download = guest.waitForEvent('download');
  await guest.locator('.entryLink', { hasText: 'b.txt' }).click();
  assert.equal((await download).suggestedFilename(), 'b.txt');
  await t.screenshot(guest, 'shares-folder-page');
  await visitor.close();

  // The list of one's links ends them.
  await page.click('#mySharesBtn');
  const rows = page.locator('#mySharesTable .shareLinkTr');
  await t.until(async () => (await rows.count()) === 2, 'both links listed');
  const listed = page.locator('#mySharesTable .shareLinkTr', { hasText: '/notes.txt' });
  const revoked = page.waitForResponse((r) => r.url().endsWith('/tavu/shares') &&
    r.request().method() === 'DELETE');
  await listed.locator('.btnRevoke').click();
  assert.equal((await revoked).status(), 204);
  await t.until(async () => (await rows.count()) === 1, 'one link left');
  const gone = await page.context().request.get(fileLink);
  assert.equal(gone.status(), 404);
  t.noErrors(page);
});

test("a shared folder's pictures open in the viewer", async () => {
  const page = await t.openPage(browser, server.url);
  await t.logIn(page, server.url, 'anna', 'pw');
  await t.gotoList(page, server.url);
  const link = await shareFromRow(page, 'album');
  const visitor = await browser.newContext();
  const guest = await visitor.newPage();
  const errors = [];
  guest.on('pageerror', (e) => errors.push(String(e)));
  await guest.goto(link);
  await guest.locator('.entryLink', { hasText: 'x.png' }).click();
  const shown = async (name, position) => guest.waitForFunction(([n, p]) => {
    const d = document.querySelector('.tv-viewer');
    return d && d.style.display !== 'none' && d.getAttribute('aria-label') === n &&
      d.querySelector('.tv-position').textContent === p;
  }, [name, position]);
  await shown('x.png', '1 / 2');
  await guest.keyboard.press('ArrowRight');
  await shown('y.png', '2 / 2');
  await guest.keyboard.press('Escape');
  await guest.waitForFunction(() => document.querySelector('.tv-viewer').style.display === 'none');
  // Anything else stays a download.
  const download = guest.waitForEvent('download');
  await guest.locator('.entryLink', { hasText: 'z.txt' }).click();
  assert.equal((await download).suggestedFilename(), 'z.txt');
  assert.deepEqual(errors, []);
  await visitor.close();
  t.noErrors(page);
});

test('a link with a password asks for it first', async () => {
  const page = await t.openPage(browser, server.url);
  await t.logIn(page, server.url, 'anna', 'pw');
  await t.gotoList(page, server.url);
  const link = await shareFromRow(page, 'notes.txt', 'let me in');

  const visitor = await browser.newContext();
  const guest = await visitor.newPage();
  await guest.goto(link);
  assert.ok(await guest.getByText('请输入访问密码').first().isVisible());
  await guest.fill('#sharePasswordInput', 'wrong');
  await guest.click('#sharePasswordBtn');
  await guest.locator('#sharePasswordWrong').waitFor({ state: 'visible' });
  await t.screenshot(guest, 'shares-password-page');
  await guest.fill('#sharePasswordInput', 'let me in');
  await guest.click('#sharePasswordBtn');
  await guest.waitForFunction(() => document.body && document.body.innerText.includes('shared words'));
  await visitor.close();
  t.noErrors(page);
});
