// Shared helpers of the page's browser tests: Debian's chromium through
// playwright-core, a small stub of the app's local API that serves the real
// page, and the place where screenshots are kept.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = process.env.LK_SOURCE_DIR || path.resolve(here, '../..');
export const BINARY_DIR = process.env.LK_BINARY_DIR || path.join(SOURCE_DIR, 'build');
export const CHROMIUM = process.env.LK_CHROMIUM || '/usr/bin/chromium';
export const QRCODE_JS = process.env.LK_QRCODE_JS || '/usr/share/javascript/qrcode-generator/qrcode.js';
export const ARTIFACTS = path.join(BINARY_DIR, 'test-artifacts', 'page');

export async function launch() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
}

// A context with the given browser language ('' = none reported) and colour scheme.
export async function context(browser, { locale = 'en-US', dark = false } = {}) {
  const ctx = await browser.newContext({
    locale: locale || 'en-US', colorScheme: dark ? 'dark' : 'light', viewport: { width: 520, height: 700 },
  });
  if (!locale) {
    await ctx.addInitScript(() => {
      Object.defineProperty(Navigator.prototype, 'language', { get: () => '' });
      Object.defineProperty(Navigator.prototype, 'languages', { get: () => [] });
    });
  }
  return ctx;
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, name + '.png'), fullPage: true });
}

// The app's local API as canned answers: the real page and QR script, `list`
// and `linkqr` as set by the test, and every POST recorded with its headers.
// `answers[path]` gives the answer object of a POST (default {ok:true}).
export class Stub {
  constructor() {
    this.list = { servers: [], state: { state: 'ready' }, version: '2026.11.09-370', label: '1.0.1 (370) Alpha' };
    this.linkqr = { qr: 'http://192.0.2.1/pair#c=abc', name: 'Test PC' };
    this.answers = {};
    this.posts = [];
    // While hold is set, list requests get no answer until release(): the
    // page's chained poll then stops redrawing, so controls stay put.
    this.hold = false;
    this.held = [];
    this.page = fs.readFileSync(path.join(SOURCE_DIR, 'src/connect/app/page/index.html'));
    this.qr = fs.readFileSync(QRCODE_JS);
    this.server = http.createServer((req, res) => this.serve(req, res));
  }
  async start() {
    await new Promise(r => this.server.listen(0, '127.0.0.1', r));
    this.url = `http://127.0.0.1:${this.server.address().port}/`;
    return this;
  }
  stop() {
    this.server.closeAllConnections();
    return new Promise(r => this.server.close(r));
  }
  posted(p) { return this.posts.filter(x => x.path === p); }
  release() {
    this.hold = false;
    for (const res of this.held.splice(0)) {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(this.list));
    }
  }
  serve(req, res) {
    const send = (type, body) => {
      res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' });
      res.end(body);
    };
    const p = new URL(req.url, 'http://x').pathname;
    if (req.method === 'GET') {
      if (p === '/') return send('text/html; charset=utf-8', this.page);
      if (p === '/qrcode.js') return send('text/javascript; charset=utf-8', this.qr);
      if (p === '/api/list') {
        if (this.hold) return void this.held.push(res);
        return send('application/json', JSON.stringify(this.list));
      }
      if (p === '/api/linkqr') return send('application/json', JSON.stringify(this.linkqr));
      res.writeHead(404);
      return res.end();
    }
    let body = '';
    req.on('data', c => { body += c; });
    req.on('end', () => {
      let parsed = null;
      try { parsed = JSON.parse(body); } catch (e) { parsed = body; }
      this.posts.push({ path: p, body: parsed, marker: req.headers['x-lk'], type: req.headers['content-type'] });
      const a = this.answers[p];
      send('application/json', JSON.stringify(typeof a === 'function' ? a(parsed) : a || { ok: true }));
    });
  }
}

// Waits until fn() is truthy (polling), or fails after ms.
export async function until(fn, ms = 5000, what = 'condition') {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise(r => setTimeout(r, 50));
  }
}

// The fake home server (tests/fixtures/fakehome): {base, control(path, body), stop()}.
export async function startFakeHome() {
  const { spawn } = await import('node:child_process');
  const proc = spawn(path.join(BINARY_DIR, 'tests', 'fakehome'), [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    let buf = '';
    proc.stdout.on('data', d => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) resolve(buf.slice(0, nl));
    });
    proc.once('exit', () => reject(new Error('fakehome ended')));
    proc.once('error', reject);
  });
  const base = `http://127.0.0.1:${JSON.parse(line).http}`;
  const control = async (p, body) => {
    const r = await fetch(base + p, body === undefined ? {} : { method: 'POST', body: JSON.stringify(body) });
    if (r.status !== 200) throw new Error(`fakehome ${p}: ${r.status}`);
    return r.json().catch(() => null);
  };
  return {
    base, control,
    stop: async () => {
      proc.stdin.end();
      await new Promise(r => setTimeout(r, 200));
      if (proc.exitCode === null) proc.kill('SIGTERM');
    },
  };
}

export function portOpen(port) {
  return import('node:net').then(net => new Promise(resolve => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  }));
}

// The built app (or the program at exe) in local HTTP mode on
// 127.0.0.1:8890, headless, with the given environment added; resolves once
// it listens.
export async function startApp(env, exe = path.join(BINARY_DIR, 'LarkspanConnect')) {
  const { spawn } = await import('node:child_process');
  // The app of a test that ran just before may still be ending.
  await until(async () => !(await portOpen(8890)), 10000, 'port 8890 free').catch(() => {
    throw new Error('port 8890 is in use by another program');
  });
  const e = { ...process.env, LARKSPAN_CONNECT_HTTP: '1', LARKSPAN_CONNECT_NOBROWSER: '1',
    LARKSPAN_NO_UPDATE_CHECK: '1', LARKSPAN_NO_AUTOSTART: '1',
    // The peer node runs, with a relay it refuses, so the tests never reach out.
    LARKSPAN_RELAY: '/ip4/127.0.0.1/udp/9/quic-v1', LARKSPAN_RELAY_IDENT: '/ip4/127.0.0.1/udp/9/quic-v1', ...env };
  delete e.DISPLAY;
  delete e.WAYLAND_DISPLAY;
  const app = spawn(exe, ['--background'], { env: e, stdio: ['ignore', 'ignore', 'pipe'] });
  app.stderr.resume();
  await until(() => portOpen(8890), 10000, 'the app on 8890');
  return app;
}

// Joins the fake home server's "home-7" through the page and links this
// computer's backup: the server's page confirms the claim, as a user would.
// Resolves once the backup section shows.
export async function joinAndLink(page, home) {
  await page.fill('#link', `larkspan://invite?i=ONE&u=${home.base}/&id=home-7`);
  await page.click('#joinBtn');
  const card = '.server[data-id="home-7"]';
  // A click that lands just as the 2 s redraw replaces the button is lost:
  // press again until the card says it is linking.
  const linking = `${card} :text("Start backup")`;
  await until(async () => {
    await page.click(`${card} button:text("Link this computer")`, { timeout: 5000 }).catch(() => {});
    return page.waitForSelector(linking, { timeout: 3000 }).then(() => true, () => false);
  }, 20000, 'the linking state');
  const state = await until(async () => {
    const s = await home.control('/_fake/bkstate');
    return s.nonces.length ? s : null;
  }, 15000, 'a claim');
  await home.control('/_fake/bk', { confirm: state.nonces[0], account: 'anna' });
  await page.waitForSelector(`${card} [data-sec="home-7:bk"]`, { timeout: 20000 });
  return card;
}

// A ZIP archive of stored (uncompressed) entries with Unix modes.
export function makeZip(entries) {
  const locals = [], centrals = [];
  let offset = 0;
  for (const { name, data = Buffer.alloc(0), mode } of entries) {
    const n = Buffer.from(name, 'utf8');
    const crc = zlib.crc32(data);
    const head = Buffer.alloc(30);
    head.writeUInt32LE(0x04034b50, 0);
    head.writeUInt16LE(20, 4);
    head.writeUInt16LE(0x0800, 6);  // UTF-8 names
    head.writeUInt16LE(0x21, 12);   // 1980-01-01
    head.writeUInt32LE(crc, 14);
    head.writeUInt32LE(data.length, 18);
    head.writeUInt32LE(data.length, 22);
    head.writeUInt16LE(n.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(3 << 8 | 20, 4);  // made on Unix
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt16LE(0x21, 14);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(n.length, 28);
    central.writeUInt32LE((mode << 16) >>> 0, 38);
    central.writeUInt32LE(offset, 42);
    locals.push(head, n, data);
    centrals.push(central, n);
    offset += head.length + n.length + data.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, end]);
}
