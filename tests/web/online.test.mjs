// The online game in a real browser: two phones (two browser contexts) sign
// up, one creates a room, the other joins it, the host accepts, both pass the
// ready check and play a match against one salvo-server until the host opens
// water; each sees its own result. Every screen is saved under
// test-artifacts/web.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Server, Phone, launchBrowser, sleep } from './harness.mjs';

let server, browser;
before(async () => {
  server = await Server.start();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  server?.stop();
});

// Watches a phone's turn line beside its turn clock for `ms`: whenever the
// two disagree ("Your turn" while the clock is off, or the other way round),
// they agree again within one frame. Returns how many turn changes it saw.
async function watchTurnLine(phone, clockClass, ms) {
  const end = Date.now() + ms;
  let bad = null, changes = 0, last;
  while (Date.now() < end) {
    const s = await phone.page.evaluate((c) => {
      const x = window.salvoTestState();
      return { frame: x.frame, on: x.fields[c]?.oynayayimmi, line: x.objects.TurnLine?.text };
    }, clockClass);
    if (s.on === undefined || s.line === undefined) continue;
    if (last !== undefined && last !== s.on) changes++;
    last = s.on;
    const agrees = s.on ? s.line === 'Your turn' : s.line !== 'Your turn';
    if (!agrees && bad === null) bad = s.frame;
    if (agrees && bad !== null) {
      assert.ok(s.frame - bad <= 1, `${phone.name}: the turn line lagged the clock from frame ${bad} to ${s.frame}`);
      bad = null;
    }
  }
  assert.equal(bad, null, `${phone.name}: the turn line disagreed with the clock at the end`);
  return changes;
}

// Closes the interstitial if one shows (after sign-up the game asks for one).
async function closeAd(phone, shot) {
  const s = await phone.state();
  if (s.ads.interstitial === 'shown') {
    if (shot) await phone.shot(shot);
    await phone.tapBox(s.ads.close_box);
    await phone.until((x) => x.ads.interstitial !== 'shown', 'the closed interstitial');
  }
}

// Menu -> online -> (first entry: log-in screen once the database is ready;
// a failed log-in leads to the sign-up screen) -> sign-up -> lobby.
async function signUp(phone, name, prefix, visitInfo = false) {
  await phone.screen('GirisSayfasiFilo');
  await phone.until((s) => s.objects.PanelAlt.opacity === 1, 'the menu panels');
  await phone.tap('OnlineToggle');
  await phone.tap('StartButton');
  // The sign-up screen shows first; the log-in screen follows once the
  // database has answered and no account is kept on this device.
  let s = await phone.screen('Login');
  {
    await sleep(200);
    await phone.shot(`${prefix}-login`);
    if (visitInfo) {
      await phone.tap('InfoButton');
      await phone.screen('Info');
      await sleep(200);
      await phone.shot(`${prefix}-info`);
      await phone.tap('BackButton');
      await phone.screen('Login');
    }
    await phone.tap('loginButtonForm');  // empty fields: the log-in fails
    s = await phone.screen('Signup');
  }
  await sleep(200);
  await phone.type('usernameForm', name);
  await phone.until((x) => x.objects.usernameForm.input === name, 'the typed name');
  await phone.shot(`${prefix}-signup`);
  await phone.tap('signupButtonForm');
  s = await phone.until((x) => x.uid !== undefined, 'the new account', 20000);
  await phone.until((x) => x.ads.interstitial === 'shown' || x.screen === 'Lobby', 'the advertisement or the lobby');
  await sleep(100);
  await closeAd(phone, `${prefix}-ad`);
  s = await phone.screen('Lobby', 20000);
  await closeAd(phone);
  await phone.until((x) => x.objects.kullaniciIsmi.text === name, 'the name in the lobby');
  return s;
}

test('two players sign up, meet in a room and play a match to its end', { timeout: 240000 }, async () => {
  const host = await Phone.open(browser, server.url, 'host');
  const guest = await Phone.open(browser, server.url, 'guest');
  try {
    const hostName = 'ada<b>';  // drawn as text, never as markup
    const guestName = 'grace';
    await signUp(host, hostName, '20-host', true);
    await signUp(guest, guestName, '21-guest');
    await sleep(300);
    await host.shot('22-host-lobby');

    await host.tap('createRoomButton');
    let h = await host.screen('Transaction');
    h = await host.until((x) => x.objects.playerAReadyText.text.startsWith(hostName), 'the host ready line');
    assert.equal(h.objects.playerAReadyText.text, hostName + ' Ready!. Waiting for the second Player.');
    await host.shot('23-host-ready-waiting');

    // The guest's list was read before the room existed: refresh, pick, join.
    await guest.tap('RefreshButton');
    let g = await guest.until((x) => x.screen === 'Lobby' && x.objects.gameListForm.options.length === 1, 'the room in the list');
    assert.ok(g.objects.gameListForm.options[0].startsWith(hostName + '/'), g.objects.gameListForm.options[0]);
    const optionText = await guest.page.$eval('select.salvo-control', (el) => el.options[0].text);
    assert.equal(optionText, g.objects.gameListForm.options[0], 'the option shows the name as text');
    await guest.page.selectOption('select.salvo-control', { index: 0 });
    await guest.until((x) => x.objects.gameListForm.value === 0, 'the chosen room');
    await guest.shot('24-guest-lobby-room');
    await guest.tap('joinRoomButton');

    h = await host.until((x) => x.objects.inviteMessages?.text.startsWith(guestName), 'the invitation popup');
    assert.equal(h.objects.inviteMessages.text, guestName + ' Waiting to be accepted into the game.');
    await sleep(200);
    await host.shot('25-host-invitation');
    await host.tap('acceptInvite');

    // The guest's ready screen moves on in its first frame with both flags.
    g = await guest.until((x) => x.screen === 'Transaction' || x.screen === 'GamePlayABOB', 'the guest ready screen', 20000);
    if (g.screen === 'Transaction') await guest.shot('26-guest-ready');
    h = await host.until((x) => x.objects.notice.text.endsWith(' .. Trying to go to the game screen.'), 'both ready');
    await host.shot('27-host-both-ready');
    h = await host.screen('GamePlayABO', 20000);
    g = await guest.screen('GamePlayABOB', 20000);

    // The host starts once its layout is published (turn code 2), and the
    // guest has copied the same fleet two seconds after reading it.
    h = await host.until((x) => x.fields.CountTimeTimer?.oynayayimmi === true, 'the host turn clock', 20000);
    g = await guest.until((x) => Object.values(x.tiles).filter((t) => t.isMine).length === 23, 'the copied fleet', 20000);
    h = await host.state();
    for (const [name, t] of Object.entries(h.tiles)) assert.equal(g.tiles[name].isMine, t.isMine, name);
    assert.equal(h.objects.playerBUsername.text, guestName);
    assert.equal(g.objects.playerAUsername.text, hostName);
    await host.shot('28-host-match-start');
    await guest.shot('29-guest-match-start');

    // A salvo each: the turn passes to the guest and back; on both phones
    // the turn line follows the clock within one frame.
    const water = Object.entries(h.tiles).filter(([, t]) => !t.isMine).map(([n]) => n);
    await guest.page.evaluate(() => {
      window.salvoVibrated = [];
      navigator.vibrate = (ms) => { window.salvoVibrated.push(ms); return true; };
    });
    const watching = Promise.all([watchTurnLine(host, 'CountTimeTimer', 9000),
      watchTurnLine(guest, 'CountTimeTimerB', 9000)]);
    for (const t of water.slice(0, 3)) await host.tapTile(t);
    h = await host.until((x) => x.objects.SalvoCount.text === '1', 'the host salvo');
    g = await guest.until((x) => x.fields.CountTimeTimerB?.oynayayimmi === true, 'the guest turn', 20000);
    await guest.shot('30-guest-turn');
    // The turn reaching the guest is felt too: the page asks the phone to vibrate.
    await guest.page.waitForFunction(() => window.salvoVibrated.length > 0, null, { timeout: 5000 });
    assert.ok((await guest.state()).vibrations.length > 0);
    for (const t of water.slice(3, 6)) await guest.tapTile(t);
    g = await guest.until((x) => x.objects.SalvoCount.text === '1', 'the guest salvo');
    h = await host.until((x) => x.fields.CountTimeTimer?.oynayayimmi === true, 'the host turn again', 20000);
    await host.shot('31-host-turn-again');
    const [hostChanges, guestChanges] = await watching;
    assert.ok(hostChanges >= 2 && guestChanges >= 1, `turn changes seen: host ${hostChanges}, guest ${guestChanges}`);

    // The host opens water: it loses, the guest wins.
    await host.tap('ModeToggle');
    await host.until((x) => x.fields.CreateFields.durum === 1, 'opening mode');
    await host.tapTile(water[6]);
    h = await host.until((x) => x.objects.resultText.text === 'YOU LOSE...', 'the host result', 20000);
    g = await guest.until((x) => x.objects.resultText.text === 'YOU WIN...', 'the guest result', 20000);
    assert.equal(h.objects.panelGiris.opacity, 1);
    assert.equal(g.objects.panelGiris.opacity, 1);
    await sleep(300);
    await host.shot('32-host-result');
    await guest.shot('33-guest-result');
    // The host goes back to the lobby; the guest quits: its record and
    // account are removed before the page shows that the game has ended.
    await host.tap('PanelLobbyButton');
    await host.screen('Lobby', 20000);
    await guest.tap('PanelQuitButton');
    await guest.until((x) => x.objects.QuitQuestion.opacity === 1, 'the question before quitting');
    await guest.tap('QuitQuestionYes');
    g = await guest.until((x) => x.closed, 'the closed page', 10000);
    assert.equal(g.pending_writes, 0);
    assert.deepEqual(g.store, {});
    assert.equal(await guest.page.isVisible('#salvo-closed'), true);
    await guest.shot('34-guest-quit');
    assert.equal(g.uid, undefined, 'the account is deleted and signed out');
    // The device keeps the signed-in account for the next visit, and forgets
    // a deleted one.
    const kept = JSON.parse(await host.page.evaluate(() => localStorage.getItem('salvo.account')));
    assert.equal(kept.uid, h.uid);
    assert.equal(typeof kept.token, 'string');
    assert.equal(await guest.page.evaluate(() => localStorage.getItem('salvo.account')), null);

    // The only errors: the browser's own note of the refused empty log-in
    // (the way the game leads a new player from the log-in to the sign-up),
    // and the game's own error line for the guest's first accepted-invitation
    // report, which has no room yet.
    const expected = (e) => (e.includes('401') && e.includes('/auth/signin')) || e.startsWith('salvo: RoomId yok...');
    const unexpected = (p) => p.errors.filter((e) => !expected(e));
    assert.deepEqual(unexpected(host), []);
    assert.deepEqual(unexpected(guest), []);
  } finally {
    await host.close();
    await guest.close();
  }
});

test('a restart of the server mid-session: the page reconnects, signs in again and carries on', { timeout: 120000 }, async () => {
  const phone = await Phone.open(browser, server.url, 'restart');
  try {
    await signUp(phone, 'linus', '40-restart');
    await phone.until((x) => x.connected, 'the connection');
    await server.restart(800);
    // The room is created while the page may still be reconnecting: its
    // writes wait, then go in order; the room listener is registered again.
    await phone.tap('createRoomButton');
    const s = await phone.until((x) => x.screen === 'Transaction' && x.objects.playerAReadyText.text.startsWith('linus'),
      'the ready line after the restart', 30000);
    assert.equal(s.connected, true);
    assert.equal(s.pending_writes, 0);
    await phone.shot('41-restart-ready');
  } finally {
    await phone.close();
  }
});
