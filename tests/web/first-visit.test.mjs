// A new player's first visit, on a small and a large phone and a desktop:
// the way into the online game and what it says when something fails,
// questions before anything is thrown away, the cap on full-screen
// advertisements, the keyboard, and the smallest sizes of texts and controls
// on every screen. Screenshots of every screen at both phone sizes go to
// test-artifacts/web/sizes-*.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, Phone, launchBrowser, sleep } from './harness.mjs';

const SMALL = { width: 360, height: 640 };
const LARGE = { width: 412, height: 915 };

let server, browser;
before(async () => {
  server = await Server.start();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  server?.stop();
});

// The browser's own notes of what the tests do on purpose: a refused log-in,
// requests to a server that is down.
const expectedError = (e) => (e.includes('401') && e.includes('/auth/signin')) ||
  e.includes('ERR_CONNECTION_REFUSED') || e.includes('Failed to fetch') || e.includes('/db') ||
  e.startsWith('salvo: Hata');

async function menu(phone) {
  await phone.screen('GirisSayfasiFilo');
  return phone.until((s) => s.objects.PanelAlt.opacity === 1, 'the menu panels');
}

async function closeAd(phone) {
  const s = await phone.state();
  if (s.ads.interstitial === 'shown') {
    await phone.tapBox(s.ads.close_box);
    await phone.until((x) => x.ads.interstitial !== 'shown', 'the closed interstitial');
  }
}

// Menu -> ONLINE -> the log-in screen (the first entry, once the server answers).
async function toLogin(phone) {
  await menu(phone);
  await phone.tap('OnlineToggle');
  await phone.tap('StartButton');
  return phone.screen('Login');
}

// What a screen shows that is too small to read or to tap at this width.
function tooSmall(s) {
  const problems = [];
  for (const [name, o] of Object.entries(s.objects)) {
    if (!o.active || o.opacity < 0.5) continue;
    if (o.text && o.font < 12 - 0.01) problems.push(`${name}: text ${o.font.toFixed(1)} px`);
    const control = o.pressable !== undefined || o.input !== undefined || o.options !== undefined;
    if (control && (o.pressable !== false) && o.box[3] < 44 - 0.01) problems.push(`${name}: ${o.box[3].toFixed(1)} px tall`);
  }
  return problems;
}

// Every screen a new player meets, in the order met, with a question panel
// open where one asks first. `at(name)` measures and saves the screen.
async function tour(phone, at) {
  await menu(phone);
  await at('menu');
  await phone.tap('QuitButton');
  await phone.until((s) => s.objects.QuitQuestion.opacity === 1, 'the quit question');
  await at('menu-quit-question');
  await phone.tap('QuitQuestionNo');
  await phone.tap('InfoButton');
  await phone.screen('Scene1');
  await at('rules');
  await phone.tap('BackButton');
  await menu(phone);
  await phone.tap('SoloToggle');
  await phone.tap('StartButton');
  await phone.screen('Minesweeper');
  await at('board');
  await phone.tap('MenuButton');
  await phone.until((s) => s.objects.LeaveQuestion.opacity === 1, 'the leave question');
  await at('board-leave-question');
  await phone.tap('LeaveQuestionYes');
  await toLogin(phone);
  await at('login');
  await phone.tap('InfoButton');
  await phone.screen('Info');
  await at('accounts-info');
  await phone.tap('BackButton');
  await phone.screen('Login');
  await phone.tap('NewPlayerButton');
  await phone.screen('Signup');
  await phone.tap('signupButtonForm');
  await phone.until((s) => s.objects.errorText.text !== '', 'the empty-name note');
  await at('signup-empty-name');
  await phone.type('usernameForm', 'tourist');
  await phone.tap('signupButtonForm');
  await phone.until((s) => s.ads.interstitial === 'shown' || s.screen === 'Lobby', 'the lobby', 20000);
  await closeAd(phone);
  await phone.screen('Lobby', 20000);
  await closeAd(phone);
  await phone.until((s) => s.objects.statusText.text !== '' && s.objects.kullaniciIsmi.text === 'tourist', 'the lobby note');
  await at('lobby');
  await phone.tap('createRoomButton');
  await phone.until((s) => s.screen === 'Transaction' && s.objects.playerAReadyText.text !== '', 'the ready screen');
  await at('ready');
  await phone.tap('QuitButton');
  await phone.until((s) => s.objects.QuitQuestion.opacity === 1, 'the quit question');
  await at('ready-quit-question');
  await phone.tap('QuitQuestionYes');
  await phone.until((s) => s.closed, 'the closed page', 10000);
}

test('every screen at 360 px wide: texts of 12 px and more, controls 44 px tall and more', { timeout: 180000 }, async () => {
  for (const viewport of [SMALL, LARGE]) {
    const phone = await Phone.open(browser, server.url, `sizes-${viewport.width}`, { viewport });
    try {
      const seen = [];
      await tour(phone, async (name) => {
        await sleep(250);
        const s = await phone.state();
        await phone.shot(`sizes-${viewport.width}x${viewport.height}-${name}`);
        if (viewport === SMALL) assert.deepEqual(tooSmall(s), [], `${name} (${s.screen})`);
        seen.push(s.screen);
      });
      assert.deepEqual([...new Set(seen)],
        ['GirisSayfasiFilo', 'Scene1', 'Minesweeper', 'Login', 'Info', 'Signup', 'Lobby', 'Transaction']);
      assert.deepEqual(phone.errors.filter((e) => !expectedError(e)), []);
    } finally {
      await phone.close();
    }
  }
});

test('the way in says what went wrong, beside the field, and a retry works', { timeout: 120000 }, async () => {
  const phone = await Phone.open(browser, server.url, 'errors', { viewport: SMALL });
  try {
    await toLogin(phone);
    // The fields are an e-mail and a password input inside a form.
    const kinds = await phone.page.$$eval('#salvo-controls input', (els) => els.map((e) => [e.type, e.autocomplete, !!e.form]));
    assert.deepEqual(kinds, [['email', 'username', true], ['password', 'current-password', true]]);

    await phone.type('emailForm', 'nobody@example.org');
    await phone.type('passwordForm', 'wrong1');
    await phone.tap('loginButtonForm');
    let s = await phone.screen('Signup');
    s = await phone.until((x) => x.objects.errorText.text.startsWith('Wrong'), 'the log-in note');
    assert.equal(s.objects.errorText.text, 'Wrong e-mail or password. New here? Just choose a name to play.');
    assert.match(await phone.page.textContent('#salvo-live'), /Wrong e-mail or password/);
    await phone.shot('way-in-wrong-password');

    await phone.tap('signupButtonForm');
    s = await phone.until((x) => x.objects.errorText.text.startsWith('Type'), 'the empty-name note');
    assert.equal(s.objects.errorText.text, 'Type a name first: it is how other players see you.');
    assert.equal(s.uid, undefined);

    // The server goes away while the player signs up, then comes back.
    await phone.type('usernameForm', 'newcomer');
    const back = server.restart(2500);
    await sleep(300);
    await phone.tap('signupButtonForm');
    s = await phone.until((x) => x.objects.errorText.text.startsWith('The server'), 'the unreachable note');
    assert.equal(s.objects.errorText.text, 'The server cannot be reached. Check your connection, then try again.');
    assert.equal(s.screen, 'Signup');
    await phone.shot('way-in-unreachable');
    await back;
    await phone.tap('signupButtonForm');  // the retry
    s = await phone.until((x) => x.uid !== undefined, 'the new account', 20000);
    await phone.until((x) => x.ads.interstitial === 'shown' || x.screen === 'Lobby', 'the lobby', 20000);
    await closeAd(phone);
    s = await phone.screen('Lobby', 20000);
    await closeAd(phone);
    s = await phone.until((x) => x.objects.statusText.text !== '', 'the lobby note');
    assert.equal(s.objects.statusText.text, 'No open rooms \u2014 create one');
    assert.deepEqual(phone.errors.filter((e) => !expectedError(e)), []);
  } finally {
    await phone.close();
  }
});

test('a reload keeps the account and lands in the lobby', { timeout: 90000 }, async () => {
  const phone = await Phone.open(browser, server.url, 'kept', { viewport: LARGE });
  try {
    await toLogin(phone);
    await phone.tap('NewPlayerButton');
    await phone.screen('Signup');
    await phone.type('usernameForm', 'stayer');
    await phone.tap('signupButtonForm');
    const first = await phone.until((x) => x.uid !== undefined, 'the new account', 20000);
    await phone.until((x) => x.ads.interstitial === 'shown' || x.screen === 'Lobby', 'the lobby', 20000);
    await closeAd(phone);
    await phone.goto(server.url);
    await menu(phone);
    await phone.tap('OnlineToggle');
    await phone.tap('StartButton');
    const s = await phone.until((x) => x.screen === 'Lobby' && x.objects.kullaniciIsmi.text === 'stayer',
      'the lobby of the kept account', 20000);
    assert.equal(s.uid, first.uid);
  } finally {
    await phone.close();
  }
});

test('questions before quitting and before leaving a game; NO keeps everything', async () => {
  const phone = await Phone.open(browser, server.url, 'questions', { viewport: SMALL });
  try {
    await menu(phone);
    await phone.tap('SoloToggle');
    await phone.tap('StartButton');
    let s = await phone.screen('Minesweeper');
    const tile = Object.keys(s.tiles)[0];
    await phone.tapTile(tile);
    s = await phone.until((x) => x.tiles[tile].box && x.fields.CreateFieldsTek, 'the tapped tile');
    for (const button of ['MenuButton', 'InfoButton']) {
      await phone.tap(button);
      s = await phone.until((x) => x.objects.LeaveQuestion.opacity === 1, 'the question');
      assert.equal(s.objects.LeaveQuestionText.text, 'Leave this game? It is not kept.');
      await phone.tap('NewGameButton');  // under the question: nothing happens
      await phone.tap('LeaveQuestionNo');
      s = await phone.until((x) => x.objects.LeaveQuestion.opacity === 0, 'the question gone');
      assert.equal(s.screen, 'Minesweeper');
    }
    await phone.tap('QuitButton');
    await phone.until((x) => x.objects.QuitQuestion.opacity === 1, 'the quit question');
    await phone.shot('question-quit');
    await phone.tap('QuitQuestionNo');
    s = await phone.until((x) => x.objects.QuitQuestion.opacity === 0, 'the question gone');
    assert.equal(s.quit, false);
    await phone.tap('MenuButton');
    await phone.tap('LeaveQuestionYes');
    await phone.screen('GirisSayfasiFilo');
    assert.deepEqual(phone.errors, []);
  } finally {
    await phone.close();
  }
});

test('the phone cap: no full-screen advertisement at the end of the first game of a visit', async () => {
  const phone = await Phone.open(browser, server.url + '?adcap=1', 'cap', { viewport: SMALL });
  try {
    await menu(phone);
    await phone.tap('SoloToggle');
    await phone.tap('StartButton');
    let s = await phone.screen('Minesweeper');
    await phone.tap('ModeToggle');
    s = await phone.until((x) => x.fields.CreateFieldsTek.durum === 1, 'opening mode');
    const water = Object.entries(s.tiles).find(([, t]) => !t.isMine)[0];
    await phone.tapTile(water);
    s = await phone.until((x) => x.ads.show_requests > 0, 'the game asking for its advertisement', 10000);
    for (let i = 0; i < 10; i++) {
      s = await phone.state();
      assert.notEqual(s.ads.interstitial, 'shown', 'nothing covers the result');
      await sleep(100);
    }
    assert.equal(s.ads.shows, 0, 'the provider declined');
    await phone.shot('cap-first-game-lost');
    assert.deepEqual(phone.errors, []);
  } finally {
    await phone.close();
  }
});

test('desktop: a hand over controls, Tab between them and Enter to press', async () => {
  const phone = await Phone.open(browser, server.url, 'keyboard', { viewport: { width: 1280, height: 800 }, desktop: true });
  try {
    assert.equal(await phone.page.isVisible('#salvo-loading'), false, 'the loading note went with the first frame');
    let s = await menu(phone);
    const b = s.objects.StartButton.box;
    const canvasLeft = await phone.page.$eval('#salvo-canvas', (c) => c.getBoundingClientRect().left);
    await phone.page.mouse.move(canvasLeft + b[0] + b[2] / 2, b[1] + b[3] / 2);
    await phone.page.waitForFunction(() => document.getElementById('salvo-canvas').style.cursor === 'pointer');
    await phone.page.mouse.move(canvasLeft + 2, 2);
    await phone.page.waitForFunction(() => document.getElementById('salvo-canvas').style.cursor === '');
    // Tab order: the toggles, then START.
    const order = [];
    for (let i = 0; i < 3; i++) {
      await phone.page.keyboard.press('Tab');
      s = await phone.until((x) => x.focused !== '' && x.focused !== order[order.length - 1], 'the focus moving');
      order.push(s.focused);
    }
    assert.deepEqual(order, ['SoloToggle', 'OnlineToggle', 'StartButton']);
    await phone.page.keyboard.press('Shift+Tab');
    await phone.page.keyboard.press('Shift+Tab');
    await phone.until((x) => x.focused === 'SoloToggle', 'the focus back');
    await phone.page.keyboard.press('Space');
    await phone.until((x) => x.objects.SoloToggle.on, 'the toggle pressed by the keyboard');
    await phone.page.keyboard.press('Tab');
    await phone.page.keyboard.press('Tab');
    await phone.until((x) => x.focused === 'StartButton', 'START focused');
    await phone.page.keyboard.press('Enter');
    await phone.screen('Minesweeper');
    assert.deepEqual(phone.errors, []);
  } finally {
    await phone.close();
  }
});

test('a phone on its side is asked to turn upright', async () => {
  const phone = await Phone.open(browser, server.url, 'landscape', { viewport: { width: 915, height: 412 } });
  try {
    await phone.screen('GirisSayfasiFilo');
    assert.equal(await phone.page.isVisible('#salvo-rotate'), true);
    await phone.page.setViewportSize(LARGE);
    await phone.page.waitForFunction(() => getComputedStyle(document.getElementById('salvo-rotate')).display === 'none');
  } finally {
    await phone.close();
  }
});
