// The game over HTTPS in a real browser: salvo-server with a certificate made
// here by openssl, Chromium told to trust exactly that certificate (by its
// public key), a phone that loads the page, gets the service worker, plays
// solo offline after a reload, and whose online game talks to the server over
// wss:// on the same origin.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { ROOT, Phone, chromiumPath, freePort, sleep } from './harness.mjs';

const WEB_DIR = process.env.SALVO_WEB_DIR || join(ROOT, 'build', 'web-test');
const SERVER = process.env.SALVO_SERVER_BIN || join(ROOT, 'build', 'debug', 'bin', 'salvo-server');

let dir, proc, url, browser, output = '';

before(async () => {
  if (!existsSync(SERVER)) throw new Error(`no salvo-server at ${SERVER}`);
  dir = mkdtempSync(join(tmpdir(), 'salvo-https-test-'));
  const cert = join(dir, 'salvo.crt'), key = join(dir, 'salvo.key');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-days', '2', '-subj', '/CN=salvo-https-test', '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost',
    '-keyout', key, '-out', cert], { stdio: 'ignore' });
  // The base64 SHA-256 of the public key, which Chromium is told to accept.
  const spki = execFileSync('sh', ['-c',
    `openssl x509 -in '${cert}' -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | base64`],
  { encoding: 'utf8' }).trim();
  const port = await freePort();
  url = `https://127.0.0.1:${port}/`;
  proc = spawn(SERVER, ['--listen', `127.0.0.1:${port}`, '--data', join(dir, 'data'), '--web', WEB_DIR,
    '--tls-cert', cert, '--tls-key', key], { stdio: ['ignore', 'pipe', 'pipe'] });
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  for (let i = 0; i < 100 && !output.includes('listening on'); i++) {
    if (proc.exitCode !== null) break;
    await sleep(100);
  }
  if (!output.includes('listening on')) throw new Error('salvo-server did not come up:\n' + output);
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', `--ignore-certificate-errors-spki-list=${spki}`];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: chromiumPath(), args, headless: true });
});

after(async () => {
  await browser?.close();
  if (proc && proc.exitCode === null) proc.kill('SIGTERM');
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('over HTTPS the page installs its service worker and plays solo offline', async () => {
  const phone = await Phone.open(browser, url, 'https-offline');
  try {
    assert.equal(await phone.page.evaluate(() => location.protocol), 'https:');
    assert.equal(await phone.page.evaluate(() => window.isSecureContext), true);
    await phone.page.evaluate(async () => {
      await navigator.serviceWorker.ready;
      if (!navigator.serviceWorker.controller)
        await new Promise((r) => navigator.serviceWorker.addEventListener('controllerchange', r, { once: true }));
    });
    await phone.context.setOffline(true);
    await phone.goto(url);
    await phone.screen('GirisSayfasiFilo');
    await phone.until((s) => s.objects.PanelAlt.opacity === 1, 'the menu panels');
    await phone.tap('SoloToggle');
    await phone.tap('StartButton');
    const s = await phone.screen('Minesweeper');
    assert.equal(Object.keys(s.tiles).length, 100);
    await phone.shot('50-https-offline-board');
    assert.deepEqual(phone.errors.filter((e) => !e.includes('net::ERR_INTERNET_DISCONNECTED')), []);
  } finally {
    await phone.close();
  }
});

test('over HTTPS the online game signs up and connects with wss://', { timeout: 60000 }, async () => {
  const phone = await Phone.open(browser, url, 'https-online');
  const sockets = [];
  phone.page.on('websocket', (ws) => sockets.push(ws.url()));
  try {
    await phone.screen('GirisSayfasiFilo');
    await phone.until((s) => s.objects.PanelAlt.opacity === 1, 'the menu panels');
    await phone.tap('OnlineToggle');
    await phone.tap('StartButton');
    let s = await phone.until((x) => x.screen === 'Login' || x.screen === 'Signup', 'an account screen');
    if (s.screen === 'Login') {
      await sleep(200);
      await phone.tap('loginButtonForm');  // empty fields: the log-in fails
      await phone.screen('Signup');
    }
    await sleep(200);
    await phone.type('usernameForm', 'tls');
    await phone.until((x) => x.objects.usernameForm.input === 'tls', 'the typed name');
    await phone.tap('signupButtonForm');
    s = await phone.until((x) => x.uid !== undefined, 'the new account', 20000);
    const end = Date.now() + 10000;
    while (sockets.length === 0 && Date.now() < end) await sleep(50);
    assert.ok(sockets.length > 0, 'the game opened no WebSocket');
    for (const u of sockets) assert.equal(u, `wss://127.0.0.1:${new URL(url).port}/db`);
  } finally {
    await phone.close();
  }
});
