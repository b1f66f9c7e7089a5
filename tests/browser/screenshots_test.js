'use strict';
// Pictures of the main states of the page on a phone, a laptop and a large screen, and on the
// phone and the laptop in the dark look too, written to the build's test-output folder for
// people to look at. The checks here are about layout:
// nothing may stick out sideways, and the controls must stay reachable.

const { test, before, after } = require('node:test');
const t = require('./support');

const { assert } = t;
let server;
let browser;

// [width, colour scheme]; the light pictures keep their plain names.
const VIEWS = [[390, 'light'], [1280, 'light'], [1920, 'light'], [390, 'dark'], [1280, 'dark']];

// A sky over a sea with a low sun: something to look at in the gallery.
function harbour(x, y) {
  const sun = Math.hypot(x - 640, y - 300) < 60;
  if (sun) return [255, 236, 170];
  if (y < 330) return [70 + (y >> 2), 120 + (y >> 3), 200];
  const wave = (x + 3 * y) % 40 < 4 ? 30 : 0;
  return [20 + wave, 70 + (y >> 3) + wave, 110 + wave];
}

before(async () => {
  server = await t.startServer({
    shares: {
      share: {
        '照片 2024': {
          'beach.jpg': 'not a real picture',
          'harbour.png': t.pngPicture(960, 640, harbour),
          'sunset.png': 'x',
        },
        Documents: {
          'report-final-version-with-a-rather-long-name-that-wraps.docx': Buffer.alloc(48213),
          'notes.txt': 'shopping\nmilk\neggs\nbread\n',
          'budget.xlsx': Buffer.alloc(20480),
          'slides.pptx': Buffer.alloc(3 * 1024 * 1024 + 4000),
          archive: { 'old.zip': Buffer.alloc(700000) },
        },
        music: { 'song.mp3': Buffer.alloc(5 * 1024 * 1024), 'tone.wav': t.wavTone(2) },
        'setup.exe': Buffer.alloc(1234567),
        'readme.md': '# hello',
        'movie.mkv': Buffer.alloc(10 * 1024 * 1024),
        'empty.log': '',
      },
    },
    args: ['--rule=::r|admin:pw:rwd'],
    config: 'html.notice = 欢迎使用 <b>tavu</b> 文件共享\n',
  });
  browser = await t.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function noSidewaysScroll(page, state) {
  const [scroll, client] = await page.evaluate(() =>
    [document.documentElement.scrollWidth, document.documentElement.clientWidth]);
  assert.ok(scroll <= client, `${state}: the page is ${scroll}px wide in a ${client}px window`);
}

async function loggedInPage(width, colorScheme) {
  const page = await t.openPage(browser, server.url, { width, height: width < 500 ? 844 : 900, colorScheme });
  await page.click('#userBtn');
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'userInput');
  await page.fill('#userInput', 'admin');
  await page.fill('#pwdInput', 'pw');
  await t.listedBy(page, () => page.click('#btnLogin'));
  await page.locator('#loginModal').waitFor({ state: 'hidden' });
  return page;
}

// Screenshots wait for jQuery animations and then for the CSS fades (the dialogs' 0.3 s
// transitions), which no script state shows.
async function settle(page) {
  await page.waitForFunction(() => !window.jQuery(':animated').length);
  await t.sleep(400);
}

for (const [width, scheme] of VIEWS) {
  const shot = (page, name) => t.screenshot(page, scheme === 'light' ? `${width}-${name}` : `${width}-${scheme}-${name}`);
  test(`main states at ${width} pixels, ${scheme}`, async () => {
    const guest = await t.openPage(browser, server.url,
      { width, height: width < 500 ? 844 : 900, colorScheme: scheme });
    await guest.click('#userBtn');
    await guest.locator('#loginModal').waitFor({ state: 'visible' });
    await settle(guest);
    await shot(guest, 'login');
    await guest.context().close();

    const page = await loggedInPage(width, scheme);
    await noSidewaysScroll(page, 'root');
    assert.equal(await page.isVisible('#userBtn'), true);
    await shot(page, 'root');

    await t.gotoList(page, server.url + '#/Documents');
    await noSidewaysScroll(page, 'folder');
    await settle(page);
    await shot(page, 'folder');

    await page.locator('#searchText').pressSequentially('s');
    await t.filterShown(page, 's');
    await settle(page);
    await shot(page, 'search');
    await t.listedBy(page, () => page.locator('#searchText').press('Escape'));

    await t.row(page, 'notes.txt').locator('.btnQr').click();
    await page.locator('#qrModal').waitFor({ state: 'visible' });
    await page.waitForFunction(() => document.querySelector('#qrcode img[src^="data:"], #qrcode canvas'));
    await settle(page);
    await shot(page, 'qr');
    await page.click('#btnClose');
    await page.locator('#qrModal').waitFor({ state: 'hidden' });

    await t.row(page, 'notes.txt').locator('.btnEdit').click();
    await page.waitForFunction(() => {
      const a = document.querySelector('.jconfirm .editorArea');
      return a && !a.readOnly;
    });
    await settle(page);
    await shot(page, 'editor');
    await t.closeDialogs(page);

    await t.row(page, 'budget.xlsx').locator('.btnDelete').click();
    await page.locator('.jconfirm-box').waitFor();
    await settle(page);
    await shot(page, 'delete');
    await t.closeDialogs(page);

    // A selection: its actions under the toolbar, then the dialog that chooses a target.
    await t.row(page, 'notes.txt').locator('.selectBox').click();
    await t.row(page, 'archive').locator('.selectBox').click();
    await noSidewaysScroll(page, 'selection');
    await shot(page, 'selection');
    await t.listedBy(page, () => page.click('#moveSelBtn'));
    await settle(page);
    await noSidewaysScroll(page, 'target dialog');
    await shot(page, 'move');
    await t.closeDialogs(page);
    await page.click('#selectAll');
    await page.click('#selectAll');

    // The gallery over a folder's pictures, and the player of a sound.
    await t.gotoList(page, server.url + '#/' + encodeURIComponent('照片 2024'));
    await t.row(page, 'harbour.png').locator('.fileLink').click();
    await page.waitForFunction(() => {
      const p = document.querySelector('.tv-picture');
      return p && p.getAttribute('data-state') === 'loaded';
    });
    assert.equal(await page.innerText('.tv-position'), '2 / 3');
    await noSidewaysScroll(page, 'gallery');
    await shot(page, 'gallery');
    await page.keyboard.press('Escape');
    await t.gotoList(page, server.url + '#/music');
    await t.row(page, 'tone.wav').locator('.fileLink').click();
    await page.locator('.tv-viewer audio').evaluate((m) => m.readyState >= 1 ||
      new Promise((r) => m.addEventListener('loadedmetadata', r)));
    await page.locator('.tv-viewer audio').evaluate((m) => m.pause());
    await shot(page, 'player');
    await page.keyboard.press('Escape');
    await t.gotoList(page, server.url + '#/Documents');

    // Uploads: one that exists already (error row) and one that completes.
    await page.setInputFiles('#uploadFileInput', [
      { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('dup') },
      { name: `fresh-${width}-${scheme}.txt`, mimeType: 'text/plain', buffer: Buffer.alloc(2048, 'a') },
    ]);
    await page.waitForFunction(() => document.querySelectorAll('#progressModal .uploadDone').length === 1);
    await settle(page);
    await shot(page, 'upload');
    t.noErrors(page);
    await page.context().close();
  });
}
