// The browser tests' fixture: Debian's Chromium driven by playwright-core, a
// salvo-server on a free port with a fresh data folder serving the web test
// build, and phones (browser contexts of 412 x 915 CSS pixels, touch, device
// scale 2) that read the engine's state through the test build's export and
// tap what the state says is on screen.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const ARTIFACTS = process.env.SALVO_TEST_ARTIFACTS || join(ROOT, 'test-artifacts', 'web');
const WEB_DIR = process.env.SALVO_WEB_DIR || join(ROOT, 'build', 'web-test');
const SERVER = process.env.SALVO_SERVER_BIN || join(ROOT, 'build', 'debug', 'bin', 'salvo-server');

export function chromiumPath() {
  const found = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  if (!found) throw new Error('chromium is not on PATH (Debian package chromium)');
  return found;
}

export function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.unref();
    s.on('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export class Server {
  // `web`: the staged web client to serve (the test build by default).
  static async start({ web = WEB_DIR } = {}) {
    if (!existsSync(SERVER)) throw new Error(`no salvo-server at ${SERVER}`);
    if (!existsSync(join(web, 'salvo.wasm'))) throw new Error(`no web client build in ${web}`);
    const s = new Server();
    s.data = mkdtempSync(join(tmpdir(), 'salvo-web-test-'));
    s.port = await freePort();
    s.url = `http://127.0.0.1:${s.port}/`;
    s.web = web;
    s.output = '';
    s.proc = spawn(SERVER, ['--listen', `127.0.0.1:${s.port}`, '--data', s.data, '--web', web], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    s.proc.stdout.on('data', (d) => { s.output += d; });
    s.proc.stderr.on('data', (d) => { s.output += d; });
    for (let i = 0; i < 100; i++) {
      try {
        const r = await fetch(s.url + 'healthz');
        if (r.ok) return s;
      } catch (err) { /* not up yet */ }
      if (s.proc.exitCode !== null) break;
      await sleep(100);
    }
    s.stop();
    throw new Error('salvo-server did not come up:\n' + s.output);
  }
  // Stops the server (its data stays) and, after `downMs`, starts it again
  // on the same port.
  async restart(downMs = 500) {
    const exited = new Promise((r) => this.proc.once('exit', r));
    this.proc.kill('SIGTERM');
    await exited;
    await sleep(downMs);
    this.proc = spawn(SERVER, ['--listen', `127.0.0.1:${this.port}`, '--data', this.data, '--web', this.web], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.proc.stdout.on('data', (d) => { this.output += d; });
    this.proc.stderr.on('data', (d) => { this.output += d; });
    for (let i = 0; i < 100; i++) {
      try {
        if ((await fetch(this.url + 'healthz')).ok) return;
      } catch (err) { /* not up yet */ }
      await sleep(100);
    }
    throw new Error('salvo-server did not come back:\n' + this.output);
  }
  stop() {
    if (this.proc && this.proc.exitCode === null) this.proc.kill('SIGTERM');
    rmSync(this.data, { recursive: true, force: true });
  }
}

export async function launchBrowser() {
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  // launch() gives every run a fresh, temporary user-data-dir.
  return chromium.launch({ executablePath: chromiumPath(), args, headless: true });
}

export class Phone {
  // A phone of 412 x 915 CSS pixels unless `viewport` says otherwise;
  // `desktop` makes it a desktop window with a mouse.
  static async open(browser, url, name, { viewport = { width: 412, height: 915 }, desktop = false } = {}) {
    const p = new Phone();
    p.name = name;
    p.context = await browser.newContext(desktop ? { viewport } : {
      viewport, deviceScaleFactor: 2, hasTouch: true, isMobile: true,
    });
    p.desktop = desktop;
    p.page = await p.context.newPage();
    p.errors = [];
    p.page.on('console', (m) => { if (m.type() === 'error') p.errors.push(`${m.text()} [${m.location().url}]`); });
    p.page.on('pageerror', (e) => p.errors.push(String(e)));
    await p.goto(url);
    return p;
  }
  async goto(url) {
    await this.page.goto(url);
    await this.page.waitForFunction(() => typeof window.salvoTestState === 'function', null, { timeout: 15000 });
  }
  async close() { await this.context.close(); }
  state() { return this.page.evaluate(() => window.salvoTestState()); }
  // Waits until `pred(state)` holds; returns that state.
  async until(pred, what, timeout = 15000) {
    const end = Date.now() + timeout;
    let s;
    while (Date.now() < end) {
      s = await this.state();
      if (pred(s)) return s;
      await sleep(50);
    }
    throw new Error(`${this.name}: timed out waiting for ${what}; screen ${s && s.screen}`);
  }
  screen(name, timeout) { return this.until((s) => s.screen === name, `screen ${name}`, timeout); }
  async tapBox(b) {
    if (this.desktop) await this.page.mouse.click(b[0] + b[2] / 2, b[1] + b[3] / 2);
    else await this.page.touchscreen.tap(b[0] + b[2] / 2, b[1] + b[3] / 2);
    await sleep(80);
  }
  // Taps an object of the screen where the state says it is drawn.
  async tap(name) {
    const s = await this.state();
    const o = s.objects[name];
    if (!o) throw new Error(`${this.name}: no object ${name} on ${s.screen}`);
    if (!o.active || o.opacity < 0.01) throw new Error(`${this.name}: ${name} is not shown`);
    await this.tapBox(o.box);
  }
  async tapTile(tile) {
    const s = await this.state();
    await this.tapBox(s.tiles[tile].box);
  }
  async type(object, text) {
    const s = await this.state();
    const o = s.objects[object];
    await this.tapBox(o.box);  // the input laid over the canvas
    await this.page.keyboard.type(text);
    await this.page.keyboard.press('Enter');
  }
  async shot(file) {
    mkdirSync(ARTIFACTS, { recursive: true });
    const path = join(ARTIFACTS, file + '.png');
    await this.page.screenshot({ path });
    return path;
  }
}

export { sleep };

// How many pixels of the drawn canvas inside a box (CSS pixels) match a test.
export async function countPixels(phone, box, kind) {
  return phone.page.evaluate(([b, kind]) => {
    const c = document.getElementById('salvo-canvas');
    const k = c.width / c.clientWidth;
    const data = c.getContext('2d').getImageData(Math.round(b[0] * k), Math.round(b[1] * k),
      Math.max(1, Math.round(b[2] * k)), Math.max(1, Math.round(b[3] * k))).data;
    let n = 0;
    for (let i = 0; i < data.length; i += 4) {
      const [r, g, bl] = [data[i], data[i + 1], data[i + 2]];
      if (kind === 'red' && r > 180 && g < 90 && bl < 90) n++;
      if (kind === 'white' && r > 220 && g > 220 && bl > 220) n++;
    }
    return n;
  }, [box, kind]);
}
