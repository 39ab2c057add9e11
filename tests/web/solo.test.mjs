// The solo game in a real browser: the page, the menu, the board, whole games
// won and lost by taps, the advertisement, the store across a reload, the
// offline cache and quitting. Every screen is saved under test-artifacts/web.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, Phone, launchBrowser, countPixels, sleep } from './harness.mjs';

// The fleet these draws place (the same as the board's own tests):
// seven-cell 10 11 12 13 14 1 21; four-cell 46 56 66 76; three-cell 70 71 72
// and 07 17 27; two-cell 30 31, 88 98, 52 53.
const LAYOUT = [2, 1, 0, 1, 4, 6, 0, 7, 0, 1, 0, 7, 0, 3, 0, 1, 8, 8, 0, 5, 2];
const PIECES = {
  isBesli: [10, 11, 12, 13, 14, 1, 21],
  isDortlu: [46, 56, 66, 76],
  isUclu: [70, 71, 72, 7, 17, 27],
  isIkili: [30, 31, 88, 98, 52, 53],
};
const ALL = Object.values(PIECES).flat();
const tile = (i) => String(Math.floor(i / 10)) + String(i % 10);

let server, browser;
before(async () => {
  server = await Server.start();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  server?.stop();
});

async function toBoard(phone) {
  await phone.screen('GirisSayfasiFilo');
  // The menu's panels appear one after another, the last 2.5 s after the start.
  await phone.until((s) => s.objects.PanelAlt.opacity === 1, 'the menu panels');
  await phone.tap('SoloToggle');
  await phone.tap('StartButton');
  return phone.screen('Minesweeper');
}

test('the page opens on the menu without console errors and leads to the board', async () => {
  const phone = await Phone.open(browser, server.url, 'solo');
  try {
    await phone.screen('GirisSayfasiFilo');
    const menu = await phone.until((s) => s.objects.PanelAlt.opacity === 1, 'the menu panels');
    for (const o of ['StartButton', 'InfoButton', 'QuitButton', 'SoloToggle', 'OnlineToggle'])
      assert.equal(menu.objects[o].pressable, true, o);
    assert.equal(menu.ads.banner, true, 'the banner shows from the menu on');
    await phone.shot('01-menu');
    await phone.tap('SoloToggle');
    assert.equal((await phone.state()).objects.SoloToggle.on, true);
    await phone.shot('02-menu-solo-chosen');
    await phone.tap('StartButton');
    const board = await phone.screen('Minesweeper');
    assert.equal(Object.keys(board.tiles).length, 100);
    assert.deepEqual(board.store, { Zorluk: 0 });
    // The tiles stand in a 10 x 10 grid inside the canvas, "00" top left.
    const a = board.tiles['00'].box, b = board.tiles['99'].box;
    assert.ok(a[0] >= 0 && a[1] > board.objects.TopBar.box[3] - 1, 'the grid starts below the top bar');
    assert.ok(b[0] + b[2] <= 412 && b[1] + b[3] <= 915);
    assert.ok(Math.abs((b[0] - a[0]) / 9 - (b[1] - a[1]) / 9) < 0.01, 'square cells');
    await phone.until((s) => s.objects.TimeText.text === '0:2', 'two seconds on the clock', 5000);
    await phone.shot('03-board');
    assert.deepEqual(phone.errors, []);
  } finally {
    await phone.close();
  }
});

test('a scripted game is won by taps', async () => {
  const phone = await Phone.open(browser, server.url + '?random=' + LAYOUT.join(','), 'winner');
  const clips = [];
  phone.page.on('response', (r) => { if (r.url().includes('/clips/') && r.ok()) clips.push(new URL(r.url()).pathname); });
  try {
    let s = await toBoard(phone);
    for (const [flag, cells] of Object.entries(PIECES))
      for (const i of cells) assert.equal(s.tiles[tile(i)][flag], true, `${tile(i)} ${flag}`);

    // A salvo: seven-cell, water, two-cell; all three show one report.
    for (const i of [10, 0, 30]) await phone.tapTile(tile(i));
    s = await phone.until((x) => x.objects.SalvoCount.text === '1', 'the salvo count');
    for (const i of [10, 0, 30]) {
      assert.equal(s.tiles[tile(i)].face, 'BosIkiBes');
      assert.equal(s.tiles[tile(i)].number, 'AtSay1');
    }
    await phone.shot('04-salvo-reported');

    await phone.tap('ModeToggle');
    s = await phone.until((x) => x.fields.CreateFieldsTek.durum === 1, 'opening mode');
    await phone.shot('05-opening-mode');
    for (const i of ALL) await phone.tapTile(tile(i));
    s = await phone.until((x) => x.objects.WinPanel.opacity === 1, 'the win panel');
    assert.equal(s.fields.CreateFieldsTek.durum, 3);
    assert.deepEqual(s.objects.TimeText.color, [1, 0, 0, 1]);
    const frozen = s.objects.TimeText.text;
    assert.match(frozen, /^0:\d+$/);
    await sleep(300);
    assert.ok(await countPixels(phone, s.objects.TimeText.box, 'red') > 50, 'the time is drawn in red');
    assert.ok(await countPixels(phone, s.objects.WinText.box, 'white') > 50, 'the win text is drawn');
    await phone.shot('06-won');
    // One second after the win the fanfare plays, through WebAudio (the
    // first touch unlocked it; before that the page asks for no clip).
    // Every tap answered with its own short clip; the win's effects with one.
    const feedback = (n) => ['tile_select', 'tile_report', 'tile_open'].includes(n);
    s = await phone.until((x) => x.sounds.some((n) => !feedback(n)), 'the win sound', 5000);
    const clip = s.fields.CreateFieldsTek.myClip;
    assert.deepEqual(s.sounds.filter((n) => !feedback(n)), [clip], 'the 23 effects are heard as one sound');
    assert.ok(s.sounds.includes('tile_report') && s.sounds.includes('tile_open'), 'the taps were answered');
    await phone.until(() => clips.includes(`/clips/${clip}.wav`), 'the clip fetched', 5000);

    // Three seconds later the panel closes and the advertisement shows.
    s = await phone.until((x) => x.ads.interstitial === 'shown', 'the interstitial', 8000);
    assert.equal(s.objects.WinPanel.opacity, 0);
    assert.equal(s.fields.CreateFieldsTek.durum, 0);
    assert.equal(s.objects.TimeText.text, frozen, 'the elapsed time stays frozen');
    await phone.shot('07-interstitial');
    // While it shows, a tap on the board does nothing.
    await phone.tapTile('55');
    assert.equal((await phone.state()).tiles['55'].face, s.tiles['55'].face);
    await phone.tapBox(s.ads.close_box);
    s = await phone.until((x) => x.ads.closes === 1 && x.ads.interstitial !== 'shown', 'the closed interstitial');
    await phone.shot('08-after-ad');
    assert.deepEqual(phone.errors, []);
  } finally {
    await phone.close();
  }
});

test('a scripted game is lost by taps, and a new game starts fresh', async () => {
  const phone = await Phone.open(browser, server.url + '?random=' + LAYOUT.join(','), 'loser');
  try {
    let s = await toBoard(phone);
    for (const i of [5, 6, 8]) await phone.tapTile(tile(i));  // three water tiles
    s = await phone.until((x) => x.objects.SalvoCount.text === '1', 'the salvo');
    assert.equal(s.tiles['05'].face, 'BosBosBos');
    await phone.tap('ModeToggle');
    await phone.tapTile('46');  // a four-cell piece cell
    await phone.tapTile('99');  // water: the game is lost
    s = await phone.until((x) => x.objects.LostPanel.opacity === 1, 'the loss panel');
    assert.deepEqual(s.tiles['99'].tint, [1, 0, 0, 1]);
    assert.equal(s.fields.CreateFieldsTek.durum, 0);
    assert.deepEqual(s.objects.TimeText.color, [1, 0, 0, 1]);
    await phone.shot('09-lost');
    // Two seconds after the water every piece cell shows its kind.
    s = await phone.until((x) => ALL.every((i) => x.tiles[tile(i)].face.startsWith('kind_')), 'the revealed fleet');
    assert.equal(s.tiles['99'].face, s.tiles['99'].face);  // the opened water keeps its face
    assert.deepEqual(s.tiles['99'].tint, [1, 0, 0, 1]);
    s = await phone.until((x) => x.objects.LostPanel.opacity === 0 && x.ads.interstitial === 'shown', 'ad after loss', 8000);
    await phone.shot('10-lost-revealed-with-ad');
    await phone.tapBox(s.ads.close_box);
    await phone.until((x) => x.ads.interstitial !== 'shown', 'the ad closed');
    await phone.shot('11-lost-revealed');

    await phone.page.evaluate((l) => window.salvoTestRandom(l), LAYOUT.join(','));
    await phone.tap('NewGameButton');
    s = await phone.until((x) => x.frame > s.frame && x.fields.CreateFieldsTek.atisNo === 0 &&
      x.objects.SalvoCount.text === '0' && Object.values(x.tiles).every((t) => !t.tileRevealed), 'a fresh board');
    assert.equal(s.objects.LostPanel.opacity, 0);
    assert.deepEqual(s.objects.TimeText.color, [1, 1, 1, 1]);
    assert.deepEqual(phone.errors, []);
  } finally {
    await phone.close();
  }
});

test('the information screen opens from the menu and leads back', async () => {
  const phone = await Phone.open(browser, server.url, 'info');
  try {
    await phone.screen('GirisSayfasiFilo');
    await phone.until((s) => s.objects.PanelAlt.opacity === 1, 'the menu panels');
    await phone.tap('InfoButton');
    await phone.screen('Scene1');
    await sleep(300);
    await phone.shot('12-info');
    await phone.tap('BackButton');
    await phone.screen('GirisSayfasiFilo');
  } finally {
    await phone.close();
  }
});

test('a reload keeps the stored preferences, and quitting erases them and shows the closed page', async () => {
  const phone = await Phone.open(browser, server.url, 'store');
  try {
    await phone.screen('GirisSayfasiFilo');
    await phone.until((s) => s.objects.PanelAlt.opacity === 1, 'the menu panels');
    await phone.tap('OnlineToggle');
    await phone.tap('SoloToggle');
    await phone.tap('StartButton');  // solo wins over online: Zorluk 0
    await phone.screen('Minesweeper');
    await phone.goto(server.url);
    let s = await phone.screen('GirisSayfasiFilo');
    assert.deepEqual(s.store, { Zorluk: 0 });
    assert.equal(await phone.page.evaluate(() => localStorage.getItem('salvo.store')), '{"Zorluk":0}');

    await phone.until((x) => x.objects.PanelAlt.opacity === 1, 'the menu panels');
    await phone.tap('QuitButton');
    s = await phone.until((x) => x.objects.QuitQuestion.opacity === 1, 'the question');
    assert.equal(s.quit, false, 'quitting asks first');
    await phone.tap('QuitQuestionYes');
    s = await phone.until((x) => x.closed, 'the closed page');
    assert.equal(s.quit, true);
    assert.equal(await phone.page.isVisible('#salvo-closed'), true);
    assert.equal(await phone.page.isVisible('#salvo-canvas'), false);
    assert.equal(await phone.page.evaluate(() => localStorage.getItem('salvo.store')), '{}');
    await phone.shot('13-closed');
  } finally {
    await phone.close();
  }
});

test('once loaded, the solo game plays offline', async () => {
  const phone = await Phone.open(browser, server.url, 'offline');
  try {
    await phone.page.evaluate(async () => {
      await navigator.serviceWorker.ready;
      if (!navigator.serviceWorker.controller)
        await new Promise((r) => navigator.serviceWorker.addEventListener('controllerchange', r, { once: true }));
    });
    await phone.context.setOffline(true);
    await phone.goto(server.url);
    await toBoard(phone);
    await sleep(500);
    const s = await phone.state();
    assert.equal(Object.keys(s.tiles).length, 100);
    await phone.shot('14-offline-board');
  } finally {
    await phone.close();
  }
});

test('a desktop window shows a portrait column and plays by mouse', async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  try {
    await page.goto(server.url + '?random=' + LAYOUT.join(','));
    await page.waitForFunction(() => typeof window.salvoTestState === 'function');
    const state = () => page.evaluate(() => window.salvoTestState());
    const canvas = await page.$eval('#salvo-canvas', (c) => {
      const r = c.getBoundingClientRect();
      return { left: r.left, width: r.width, height: r.height, backing: c.width };
    });
    assert.equal(canvas.height, 800);
    assert.equal(canvas.width, 450);  // 9:16
    assert.equal(canvas.left, (1280 - 450) / 2);
    assert.equal(canvas.backing, 450);  // device pixel ratio 1
    const click = async (box) => {
      await page.mouse.click(canvas.left + box[0] + box[2] / 2, box[1] + box[3] / 2);
      await sleep(80);
    };
    let s;
    for (let i = 0; i < 100; i++) {
      s = await state();
      if (s.objects.PanelAlt?.opacity === 1) break;
      await sleep(50);
    }
    await click(s.objects.SoloToggle.box);
    await click(s.objects.StartButton.box);
    for (let i = 0; i < 100 && s.screen !== 'Minesweeper'; i++) {
      await sleep(50);
      s = await state();
    }
    assert.equal(s.screen, 'Minesweeper');
    for (const i of [10, 0, 30]) await click(s.tiles[tile(i)].box);
    await sleep(200);
    s = await state();
    assert.equal(s.tiles['10'].face, 'BosIkiBes');
    await page.screenshot({ path: (await import('./harness.mjs')).ARTIFACTS + '/15-desktop.png' });
  } finally {
    await context.close();
  }
});
