// Figures of the web client in Chromium (not a test: it prints, it does not
// judge). Run by bench/web/run.sh, which builds what it needs.
//
//   first load   bytes of every response of a cold first load, as sent and
//                gzip-compressed (what a compressing server or proxy would
//                send), with and without the art (pictures/, clips/);
//   first frame  time from the start of the navigation to the first drawn
//                frame (the page's 'salvo-first-frame' mark), cold and warm;
//   frame time   CPU time of each animation frame (the engine's frames, the
//                drawing and the page's canvas calls) over a scripted solo
//                game won by taps, p50, p99 and max.
import { gzipSync } from 'node:zlib';
import { join } from 'node:path';
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { Server, Phone, launchBrowser, ROOT, sleep } from '../../tests/web/harness.mjs';

const LAYOUT = [2, 1, 0, 1, 4, 6, 0, 7, 0, 1, 0, 7, 0, 3, 0, 1, 8, 8, 0, 5, 2];
const CELLS = [10, 11, 12, 13, 14, 1, 21, 46, 56, 66, 76, 70, 71, 72, 7, 17, 27, 30, 31, 88, 98, 52, 53];
const tile = (i) => String(Math.floor(i / 10)) + String(i % 10);
const kb = (n) => (n / 1024).toFixed(1) + ' KB';
const pct = (v, p) => v[Math.min(v.length - 1, Math.floor((v.length - 1) * p))];

async function firstLoad(browser, url) {
  // Without the service worker: the page's own requests, not the offline
  // cache's download of every file in the background.
  const context = await browser.newContext({ viewport: { width: 412, height: 915 }, deviceScaleFactor: 2,
    hasTouch: true, isMobile: true, serviceWorkers: 'block' });
  const page = await context.newPage();
  const bodies = [];
  page.on('response', async (r) => {
    try {
      const u = new URL(r.url());
      if (u.pathname.startsWith('/auth') || u.pathname === '/healthz') return;
      const body = await r.body();
      bodies.push({ path: u.pathname, raw: body.length, gzip: gzipSync(body, { level: 9 }).length });
    } catch (err) { /* redirects and aborted requests have no body */ }
  });
  await page.goto(url);
  await page.waitForFunction(() => performance.getEntriesByName('salvo-first-frame').length > 0);
  await sleep(1500);  // pictures requested by the first screens
  const cold = await page.evaluate(() => performance.getEntriesByName('salvo-first-frame')[0].startTime);
  await page.reload();
  await page.waitForFunction(() => performance.getEntriesByName('salvo-first-frame').length > 0);
  const warm = await page.evaluate(() => performance.getEntriesByName('salvo-first-frame')[0].startTime);
  await context.close();
  const seen = new Map();
  for (const b of bodies) if (!seen.has(b.path)) seen.set(b.path, b);
  const all = [...seen.values()];
  const art = (b) => b.path.startsWith('/pictures/') || b.path.startsWith('/clips/');
  const sum = (list, k) => list.reduce((a, b) => a + b[k], 0);
  return { all, art, sum, cold, warm };
}

async function frameTimes(browser, url) {
  const phone = await Phone.open(browser, url + '?random=' + LAYOUT.join(','), 'bench');
  await phone.screen('GirisSayfasiFilo');
  await phone.until((s) => s.objects.PanelAlt.opacity === 1, 'the menu panels');
  await phone.tap('SoloToggle');
  await phone.tap('StartButton');
  await phone.screen('Minesweeper');
  const start = (await phone.state()).frame_ms.length;
  for (const i of [0, 2, 4, 6, 8, 9, 20, 22, 24]) await phone.tapTile(tile(i));
  await phone.tap('ModeToggle');
  for (const i of CELLS) await phone.tapTile(tile(i));
  await phone.until((s) => s.ads.interstitial === 'shown', 'the end of the game', 10000);
  const s = await phone.state();
  await phone.close();
  const frames = s.frame_ms.slice(start).map((ms, i) => ({ ms, draw: s.frame_draw_ms[start + i], steps: s.frame_steps[start + i] }));
  if (process.env.SALVO_BENCH_VERBOSE) {
    const worst = [...frames].sort((a, b) => b.ms - a.ms).slice(0, 12);
    console.log('slowest frames: ' + worst.map((f) => `${f.ms.toFixed(1)} (draw ${f.draw.toFixed(1)}, ${f.steps} steps)`).join(', '));
  }
  return frames.map((f) => f.ms).sort((a, b) => a - b);
}

const release = await Server.start({ web: process.env.SALVO_WEB_RELEASE_DIR || join(ROOT, 'build', 'web') });
const test = await Server.start({ web: process.env.SALVO_WEB_DIR || join(ROOT, 'build', 'web-test') });
const browser = await launchBrowser();
try {
  const load = await firstLoad(browser, release.url);
  const code = load.all.filter((b) => !load.art(b));
  console.log('Salvo web client, Chromium ' + browser.version() + ', phone viewport 412 x 915 at 2x, loopback');
  console.log('');
  console.log('first load (release build, cold cache)');
  for (const b of code.sort((a, c) => c.gzip - a.gzip))
    console.log(`  ${b.path.padEnd(26)} ${kb(b.raw).padStart(10)} raw ${kb(b.gzip).padStart(10)} gzip`);
  console.log(`  without art: ${kb(load.sum(code, 'raw'))} raw, ${kb(load.sum(code, 'gzip'))} gzip (budget 400 KB gzip)`);
  console.log(`  with the first screen's pictures: ${kb(load.sum(load.all, 'raw'))} raw, ` +
    `${kb(load.sum(load.all, 'gzip'))} gzip (${load.all.length} files)`);
  const dir = process.env.SALVO_WEB_RELEASE_DIR || join(ROOT, 'build', 'web');
  const files = [];
  const walk = (d) => { for (const n of readdirSync(d)) { const p = join(d, n); statSync(p).isDirectory() ? walk(p) : files.push(p); } };
  walk(dir);
  // The gzip copy staged beside a file is sent in its place, never cached as well.
  const plain = files.filter((f) => !(f.endsWith('.gz') && files.includes(f.slice(0, -3))));
  let raw = 0, gz = 0;
  for (const f of plain) { const b = readFileSync(f); raw += b.length; gz += gzipSync(b, { level: 9 }).length; }
  console.log(`  the offline cache (every staged file but the gzip copies, fetched by the service worker after the first load): ` +
    `${kb(raw)} raw, ${kb(gz)} gzip (${plain.length} files)`);
  console.log('');
  console.log(`first drawn frame: ${load.cold.toFixed(0)} ms cold, ${load.warm.toFixed(0)} ms warm (budget 1000 ms)`);
  console.log('');
  const runs = Number(process.env.SALVO_BENCH_RUNS || 3);
  console.log(`frame CPU time over a scripted solo game won by taps, ${runs} games (test build; the page clock ` +
    'has 0.1 ms steps):');
  const pooled = [];
  for (let r = 0; r < runs; r++) {
    const ms = await frameTimes(browser, test.url);
    pooled.push(...ms);
    console.log(`  game ${r + 1}: ${ms.length} frames, p50 ${pct(ms, 0.5).toFixed(1)} ms, ` +
      `p99 ${pct(ms, 0.99).toFixed(1)} ms, max ${ms[ms.length - 1].toFixed(1)} ms`);
  }
  pooled.sort((a, b) => a - b);
  console.log(`  all: ${pooled.length} frames, p50 ${pct(pooled, 0.5).toFixed(1)} ms, ` +
    `p99 ${pct(pooled, 0.99).toFixed(1)} ms, max ${pooled[pooled.length - 1].toFixed(1)} ms (budget p99 < 4 ms)`);
} finally {
  await browser.close();
  release.stop();
  test.stop();
}
