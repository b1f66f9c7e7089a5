'use strict';
// The viewer over the file list: the gallery of a folder's pictures, the players for audio
// and video, the view of PDF files, and the links that stay for everything else.

const { test, before, after } = require('node:test');
const t = require('./support');

const { assert } = t;
let server;
let browser;

const PICTURES = ['a.png', 'b.png', 'c.png'];

// A short WebM film made by the browser itself, so that the player has a real file to load.
async function recordWebm() {
  const page = await browser.newPage();
  const bytes = await page.evaluate(async () => {
    const canvas = document.createElement('canvas');
    canvas.width = 160;
    canvas.height = 90;
    const g = canvas.getContext('2d');
    const recorder = new MediaRecorder(canvas.captureStream(30), { mimeType: 'video/webm' });
    const chunks = [];
    recorder.ondataavailable = (e) => chunks.push(e.data);
    const stopped = new Promise((r) => { recorder.onstop = r; });
    recorder.start();
    for (let i = 0; i < 10; i++) {
      g.fillStyle = `hsl(${i * 36}, 80%, 50%)`;
      g.fillRect(0, 0, 160, 90);
      await new Promise((r) => requestAnimationFrame(r));
    }
    recorder.stop();
    await stopped;
    return Array.from(new Uint8Array(await new Blob(chunks).arrayBuffer()));
  });
  await page.close();
  return Buffer.from(bytes);
}

before(async () => {
  browser = await t.launchBrowser();
  const webm = await recordWebm();
  server = await t.startServer({
    shares: {
      share: {
        album: {
          'a.png': t.pngPicture(300, 200, (x, y) => [200, x % 256, y % 256]),
          'b.png': t.pngPicture(200, 300, (x, y) => [x % 256, 180, y % 256]),
          'c.png': t.pngPicture(320, 180, (x, y) => [x % 256, y % 256, 220]),
          'notes.txt': 'not a picture',
          sub: { 'd.png': t.pngPicture(10, 10, () => [0, 0, 0]) },
        },
        media: {
          'tone.wav': t.wavTone(0.5),
          'clip.webm': webm,
          'song.mp3': Buffer.alloc(4096),
          'film.mp4': Buffer.alloc(4096),
          'film.mov': Buffer.alloc(4096),
          'paper.pdf': '%PDF-1.4\n%%EOF\n',
        },
      },
    },
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
});

const viewer = (page) => page.locator('.tv-viewer');

async function shown(page) {
  return page.evaluate(() => {
    const d = document.querySelector('.tv-viewer');
    if (!d || d.style.display === 'none') return null;
    return {
      label: d.getAttribute('aria-label'),
      position: d.querySelector('.tv-position').textContent,
      name: d.querySelector('.tv-name').textContent,
      download: d.querySelector('.tv-download').getAttribute('href'),
      picture: (d.querySelector('.tv-full') || {}).src || '',
    };
  });
}

async function expectShown(page, name, position) {
  await page.waitForFunction(([n, p]) => {
    const d = document.querySelector('.tv-viewer');
    return d && d.style.display !== 'none' && d.getAttribute('aria-label') === n &&
      d.querySelector('.tv-position').textContent === p;
  }, [name, position]).catch(() => {});
  const now = await shown(page);
  assert.deepEqual(now && [now.label, now.position, now.name], [name, position, name]);
  return now;
}

// Clicks a name and tells whether the click was left to the browser (the link's own new tab)
// rather than taken by the page; tabs it opens are closed.
async function leftToBrowser(page, locator, options) {
  if (!page.watchingClicks) {
    page.watchingClicks = true;
    page.context().on('page', (tab) => tab.close().catch(() => {}));
    await page.evaluate(() => {
      const note = (e) => { window.__clickTaken = e.defaultPrevented; };
      document.addEventListener('click', note, false);
      document.addEventListener('auxclick', note, false); // the middle button's
    });
  }
  await page.evaluate(() => { window.__clickTaken = undefined; });
  await locator.click(options);
  const taken = await page.evaluate(() => window.__clickTaken);
  assert.equal(typeof taken, 'boolean', 'the click reached the page');
  return !taken;
}

async function focusInside(page) {
  return page.evaluate(() => document.querySelector('.tv-viewer').contains(document.activeElement));
}

test('the gallery opens from a picture\'s name, steps both ways with wrapping, and closes on Escape', async () => {
  const page = await t.openPage(browser, server.url + '#/album');
  assert.deepEqual(await t.rowNames(page), ['sub', ...PICTURES, 'notes.txt']);
  const link = t.row(page, 'b.png').locator('.fileLink');
  // The link stays what it was for a new tab or the middle button.
  assert.equal(await link.getAttribute('href'), '/tavu/shared/album/b.png');
  assert.equal(await link.getAttribute('target'), '_blank');

  await link.click();
  const first = await expectShown(page, 'b.png', '2 / 3');
  assert.equal(first.download, '/tavu/shared/album/b.png');
  assert.equal(await viewer(page).getAttribute('role'), 'dialog');
  assert.equal(await viewer(page).getAttribute('aria-modal'), 'true');
  assert.ok(await focusInside(page), 'the focus moved into the dialog');
  assert.equal(await page.locator('.tv-download').getAttribute('download'), 'b.png');

  // [how, expected name, expected position]: the buttons and the keys, round past both ends.
  const steps = [
    ['button:下一张', 'c.png', '3 / 3'],
    ['button:下一张', 'a.png', '1 / 3'],
    ['key:ArrowLeft', 'c.png', '3 / 3'],
    ['key:ArrowRight', 'a.png', '1 / 3'],
    ['button:上一张', 'c.png', '3 / 3'],
    ['key:ArrowLeft', 'b.png', '2 / 3'],
  ];
  for (const [how, name, position] of steps) {
    const [kind, what] = how.split(':');
    if (kind === 'button') {
      await page.getByRole('button', { name: what, exact: true }).click();
    } else {
      await page.keyboard.press(what);
    }
    const now = await expectShown(page, name, position);
    assert.equal(now.download, '/tavu/shared/album/' + name, how);
    assert.ok(now.picture.endsWith('/tavu/shared/album/' + name), `${how}: ${now.picture}`);
  }

  // Tab goes round inside the dialog.
  for (let i = 0; i < 6; i++) {
    await page.keyboard.press('Tab');
    assert.ok(await focusInside(page), `Tab ${i + 1} left the dialog`);
  }
  await page.keyboard.press('Shift+Tab');
  assert.ok(await focusInside(page), 'Shift+Tab left the dialog');

  await page.keyboard.press('Escape');
  await viewer(page).waitFor({ state: 'hidden' });
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'b.png');
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains('tv-open')), false);

  // The close button does the same.
  await t.row(page, 'a.png').locator('.fileLink').click();
  await expectShown(page, 'a.png', '1 / 3');
  await page.getByRole('button', { name: '关闭', exact: true }).click();
  await viewer(page).waitFor({ state: 'hidden' });
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'a.png');

  // Going to another folder (here the browser's back button) closes it too.
  await t.gotoList(page, server.url + '#/album/sub');
  await t.row(page, 'd.png').locator('.fileLink').click();
  await expectShown(page, 'd.png', '');
  await t.listedBy(page, () => page.goBack());
  await viewer(page).waitFor({ state: 'hidden' });
  assert.deepEqual(await t.rowNames(page), ['sub', ...PICTURES, 'notes.txt']);
  t.noErrors(page);
  await page.context().close();
});

test('the gallery goes through the pictures as sorted and filtered on the page', async () => {
  const page = await t.openPage(browser, server.url + '#/album');
  await page.click('#nameCol'); // descending by name
  assert.deepEqual(await t.rowNames(page), ['notes.txt', 'c.png', 'b.png', 'a.png', 'sub']);
  await t.row(page, 'a.png').locator('.fileLink').click();
  await expectShown(page, 'a.png', '3 / 3');
  await page.keyboard.press('ArrowRight');
  await expectShown(page, 'c.png', '1 / 3');
  await page.keyboard.press('Escape');
  await viewer(page).waitFor({ state: 'hidden' });

  // The search box filters the rows; the gallery holds only the pictures left.
  await page.locator('#searchText').pressSequentially('b.');
  await page.waitForFunction(() => document.querySelectorAll('#filelist tr.fileitemTr').length === 1);
  await t.row(page, 'b.png').locator('.fileLink').click();
  const only = await expectShown(page, 'b.png', '');
  assert.equal(only.name, 'b.png');
  assert.equal(await page.locator('.tv-next').isVisible(), false, 'nothing to step to');
  await page.keyboard.press('ArrowRight');
  await expectShown(page, 'b.png', '');
  t.noErrors(page);
  await page.context().close();
});

test('the thumbnail stands in until the picture is in, and only the pictures shown are fetched', async () => {
  const page = await t.openPage(browser, server.url + '#/album');
  const fetched = [];
  page.on('request', (r) => {
    const m = /\/tavu\/shared\/album\/([^?]+)$/.exec(r.url());
    if (m) fetched.push(m[1]);
  });
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/tavu/shared/album/c.png', async (route) => {
    await held;
    await route.continue();
  });
  const thumb = await t.row(page, 'c.png').locator('.fileDirIcon').getAttribute('src');
  assert.ok(thumb.startsWith('/tavu/preview?'), thumb);

  await t.row(page, 'c.png').locator('.fileLink').click();
  await expectShown(page, 'c.png', '3 / 3');
  const box = page.locator('.tv-picture');
  assert.equal(await box.getAttribute('data-state'), 'loading');
  assert.equal(await page.locator('.tv-thumb').getAttribute('src'), thumb);
  assert.equal(await page.locator('.tv-thumb').isVisible(), true);
  assert.equal(await page.locator('.tv-full').isVisible(), false);
  await t.until(() => fetched.includes('c.png'), 'the request for c.png');
  assert.deepEqual(fetched, ['c.png']);

  release();
  await page.waitForFunction(() => {
    const p = document.querySelector('.tv-picture');
    return p && p.getAttribute('data-state') === 'loaded';
  });
  assert.equal(await page.locator('.tv-full').isVisible(), true);
  assert.equal(await page.locator('.tv-thumb').isVisible(), false);
  assert.equal(await page.locator('.tv-full').evaluate((img) => img.naturalWidth), 320);
  // Once it is in, the next one (past the end: the first) is fetched ahead, and no other.
  await t.until(() => fetched.includes('a.png'), 'the request for the next picture');
  assert.deepEqual(fetched, ['c.png', 'a.png']);
  t.noErrors(page);
  await page.context().close();
});

test('a swipe on a phone changes the picture', async () => {
  const context = await browser.newContext({
    viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, locale: 'zh-CN',
  });
  const page = await context.newPage();
  await t.gotoList(page, server.url + '#/album');
  await t.row(page, 'a.png').locator('.fileLink').tap();
  await expectShown(page, 'a.png', '1 / 3');
  const cdp = await context.newCDPSession(page);
  async function swipe(fromX, toX) {
    const y = 420;
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x: fromX, y }] });
    for (let i = 1; i <= 4; i++) {
      const x = fromX + ((toX - fromX) * i) / 4;
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x, y }] });
    }
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
  }
  await swipe(300, 80); // to the left: the next one
  await expectShown(page, 'b.png', '2 / 3');
  await swipe(80, 300);
  await expectShown(page, 'a.png', '1 / 3');
  await swipe(80, 300); // past the first: the last
  await expectShown(page, 'c.png', '3 / 3');
  await swipe(200, 220); // too short to count
  await expectShown(page, 'c.png', '3 / 3');
  await context.close();
});

// [name, element, type to ask canPlayType about]: where the browser says it plays the type,
// a click opens the player on the file's download address; where not, the link opens a tab.
const PLAYERS = [
  ['tone.wav', 'audio', 'audio/wav'],
  ['clip.webm', 'video', 'video/webm'],
  ['song.mp3', 'audio', 'audio/mpeg'],
  ['film.mp4', 'video', 'video/mp4'],
  ['film.mov', 'video', 'video/quicktime'],
];

test('audio and video open in a player where the browser plays them', async () => {
  const page = await t.openPage(browser, server.url + '#/media');
  let players = 0;
  for (const [name, tag, type] of PLAYERS) {
    const plays = await page.evaluate(([el, ty]) => !!document.createElement(el).canPlayType(ty), [tag, type]);
    const link = t.row(page, name).locator('.fileLink');
    const url = '/tavu/shared/media/' + name;
    if (!plays) {
      assert.equal(await leftToBrowser(page, link), true, name);
      assert.equal(await shown(page), null, `${name} is not for this browser`);
      continue;
    }
    players++;
    await link.click();
    await expectShown(page, name, '');
    assert.equal(await viewer(page).getAttribute('data-kind'), tag);
    const media = page.locator(`.tv-viewer ${tag}`);
    assert.equal(await media.getAttribute('src'), url, name);
    assert.equal(await media.evaluate((m) => m.controls), true);
    assert.equal(await page.locator('.tv-nav').first().isVisible(), false, `${name}: nothing to step to`);
    if (name === 'tone.wav' || name === 'clip.webm') {
      // A real file: the player read it from the server.
      await media.evaluate((m) => m.readyState >= 1 || new Promise((r, j) => {
        m.addEventListener('loadedmetadata', r);
        m.addEventListener('error', () => j(new Error('media error ' + (m.error && m.error.code))));
      }));
      if (name === 'tone.wav') {
        assert.ok(Math.abs(await media.evaluate((m) => m.duration) - 0.5) < 0.05);
      }
    }
    // Closing stops it and lets go of the file.
    await media.evaluate((m) => { window.__player = m; });
    await page.keyboard.press('Escape');
    await viewer(page).waitFor({ state: 'hidden' });
    assert.deepEqual(await page.evaluate(() => [window.__player.paused, window.__player.getAttribute('src'),
      document.body.contains(window.__player)]), [true, null, false], name);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), name);
  }
  assert.ok(players >= 1, 'the browser plays neither WAV nor WebM');
  t.noErrors(page);
  await page.context().close();
});

test('a PDF opens in the browser\'s own viewer where it has one', async () => {
  const page = await t.openPage(browser, server.url + '#/media');
  const hasViewer = await page.evaluate(() => navigator.pdfViewerEnabled === true);
  const link = t.row(page, 'paper.pdf').locator('.fileLink');
  if (!hasViewer) {
    assert.equal(await leftToBrowser(page, link), true);
    assert.equal(await shown(page), null);
  } else {
    await link.click();
    await expectShown(page, 'paper.pdf', '');
    assert.equal(await page.locator('.tv-viewer iframe.tv-pdf').getAttribute('src'), '/tavu/shared/media/paper.pdf');
    assert.equal(await page.locator('.tv-viewer iframe.tv-pdf').getAttribute('title'), 'paper.pdf');
    await page.keyboard.press('Escape');
    await viewer(page).waitFor({ state: 'hidden' });
    assert.equal(await page.locator('.tv-viewer iframe').count(), 0);
  }
  t.noErrors(page);
  await page.context().close();
});

test('without the viewer, and for other clicks, the names stay plain links', async () => {
  const page = await t.openPage(browser, server.url + '#/album');
  const name = (n) => t.row(page, n).locator('.fileLink');
  // [what, click, left to the browser]
  const cases = [
    ['Control+click on a picture', () => leftToBrowser(page, name('a.png'), { modifiers: ['Control'] }), true],
    ['Shift+click on a picture', () => leftToBrowser(page, name('a.png'), { modifiers: ['Shift'] }), true],
    ['middle button on a picture', () => leftToBrowser(page, name('a.png'), { button: 'middle' }), true],
    ['a text file', () => leftToBrowser(page, name('notes.txt')), true],
    ['a folder', () => leftToBrowser(page, name('sub')), true],
  ];
  for (const [what, click, expected] of cases) {
    assert.equal(await click(), expected, what);
    assert.equal(await shown(page), null, what);
    if (what === 'a folder') await t.gotoList(page, server.url + '#/album');
  }
  // A browser the viewer does not support keeps the picture's link.
  await page.evaluate(() => { window.tavuViewer.supported = false; });
  assert.equal(await leftToBrowser(page, name('b.png')), true);
  assert.equal(await shown(page), null);
  t.noErrors(page);
  await page.context().close();
});
