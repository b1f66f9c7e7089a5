#!/usr/bin/env node
'use strict';
// How fast the browser page draws large folders, in headless Chromium against the release
// build: the listing of 2,000 and 20,000 entries from the answer's arrival until the rows are
// drawn and painted, a jump to the end of the list and back, a sort by size, and the in-page
// filter key by key (the key's own handler, and the debounced filtering once typing pauses,
// until painted). From 300 entries on the page lays its rows out as independent lines that
// the browser skips while they are out of sight.
// Usage: node bench/page_listing.js [--runs N] [--sizes 2000,20000] [--tavu PATH] [--json FILE]
// Needs node_modules (tools/npm_deps.sh) and chromium, like the browser tests.

const fs = require('node:fs');
const path = require('node:path');

const args = process.argv.slice(2);
function option(name, fallback) {
  const at = args.indexOf(name);
  return at >= 0 && at + 1 < args.length ? args[at + 1] : fallback;
}
const runs = Number(option('--runs', '5'));
const sizes = option('--sizes', '2000,20000').split(',').map(Number);
const tavu = option('--tavu', '');
const jsonOut = option('--json', '');
if (tavu) process.env.TAVU_BINARY = path.resolve(tavu);

const t = require(path.join(__dirname, '..', 'tests', 'browser', 'support.js'));

const GOALS = { listing: 300, filter: 50 };
const TYPED = 'photo 1';

function folder(count) {
  const tree = {};
  for (let i = 0; i < count; i++) {
    const name = i % 10 === 0 ? `album ${i}` : `photo ${String(i).padStart(5, '0')}-${(i * 7919) % 1000}.jpg`;
    tree[name] = i % 10 === 0 ? {} : Buffer.alloc(i % 97);
  }
  return tree;
}

const median = (xs) => {
  const s = xs.slice().sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms, min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)}`;

// In the page: a mark once the frame after a drawing has been painted, and the time each key
// spends in the page's own handlers.
function instrument() {
  const mark = performance.mark.bind(performance);
  performance.mark = function (name, ...rest) {
    const r = mark(name, ...rest);
    if (name === 'tavu-listing-drawn' || name === 'tavu-filter-done') {
      requestAnimationFrame(() => setTimeout(() => mark(name.replace(/(drawn|done)$/, 'painted'))));
    }
    return r;
  };
  window.__keyTimes = [];
  let start = 0;
  document.addEventListener('keyup', () => { start = performance.now(); }, true);
  document.addEventListener('keyup', () => { window.__keyTimes.push(performance.now() - start); }, false);
}

async function waitMark(page, name) {
  await page.waitForFunction((n) => performance.getEntriesByName(n).length > 0, name, { timeout: 120000 });
}

async function span(page, from, to) {
  return page.evaluate(([a, b]) => performance.getEntriesByName(b)[0].startTime -
    performance.getEntriesByName(a)[0].startTime, [from, to]);
}

async function measure(browser, server, count) {
  const page = await t.openPage(browser, null, { width: 1280, height: 900 });
  await page.addInitScript(instrument);
  const result = { entries: count, listing: [], listingScript: [], scroll: [], sort: [], keyHandler: [], filter: [] };
  await page.goto(server.url + '#/n' + count);
  for (let run = 0; run <= runs; run++) {
    await page.evaluate(() => performance.clearMarks());
    if (run > 0) await page.evaluate(() => window.list());
    await waitMark(page, 'tavu-listing-painted');
    await t.waitListed(page);
    // The first listing warms the page up and is not counted.
    if (run === 0) continue;
    result.listing.push(await span(page, 'tavu-listing-answer', 'tavu-listing-painted'));
    result.listingScript.push(await span(page, 'tavu-listing-answer', 'tavu-listing-drawn'));

  }
  for (let run = 0; run < runs; run++) {
    result.scroll.push(await page.evaluate((down) => new Promise((resolve) => {
      const start = performance.now();
      window.scrollTo(0, down ? document.documentElement.scrollHeight : 0);
      requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start)));
    }), run % 2 === 0));
  }
  for (let run = 0; run < runs; run++) {
    result.sort.push(await page.evaluate(() => new Promise((resolve) => {
      const start = performance.now();
      document.querySelector('#sizeCol .sortBtn').click();
      requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - start)));
    })));
  }
  const rows = await page.$$eval('#filelist tr.fileitemTr', (r) => r.length);
  if (rows !== count) throw new Error(`${rows} rows drawn of ${count}`);
  await page.click('#searchText');
  for (let run = 0; run < runs; run++) {
    for (const ch of TYPED) {
      await page.evaluate(() => { performance.clearMarks(); window.__keyTimes = []; });
      await page.keyboard.press(ch === ' ' ? 'Space' : ch);
      await waitMark(page, 'tavu-filter-painted');
      result.keyHandler.push(...await page.evaluate(() => window.__keyTimes));
      result.filter.push(await span(page, 'tavu-filter-start', 'tavu-filter-painted'));
    }
    await t.listedBy(page, () => page.keyboard.press('Escape'));
  }
  await page.context().close();
  return result;
}

(async () => {
  const shares = { share: {} };
  for (const n of sizes) shares.share['n' + n] = folder(n);
  const server = await t.startServer({ shares });
  const browser = await t.launchBrowser();
  const results = [];
  try {
    for (const n of sizes) {
      const r = await measure(browser, server, n);
      results.push(r);
      console.log(`\n${n} entries (${runs} runs)`);
      console.log(`  listing, answer to painted:       ${fmt(r.listing)}` +
        (n === 2000 ? `  (goal <= ${GOALS.listing} ms: ${median(r.listing) <= GOALS.listing ? 'met' : 'NOT met'})` : ''));
      console.log(`  listing, script only:             ${fmt(r.listingScript)}`);
      console.log(`  scroll to the last row, painted:  ${fmt(r.scroll)}`);
      console.log(`  sort by size, click to painted:   ${fmt(r.sort)}`);
      console.log(`  key handler per key:              ${fmt(r.keyHandler)}`);
      console.log(`  filter per key, start to painted: ${fmt(r.filter)}` +
        (n === 2000 ? `  (goal <= ${GOALS.filter} ms: ${Math.max(...r.filter) <= GOALS.filter ? 'met' : 'NOT met'})` : ''));
    }
  } finally {
    await browser.close();
    await server.stop();
  }
  if (jsonOut) fs.writeFileSync(jsonOut, JSON.stringify({ runs, typed: TYPED, results }, null, 2) + '\n');
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
