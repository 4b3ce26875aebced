// The main road in the browser: the page of the built app joins a home server
// that is away (its LAN address is closed) over the peer link, and the
// server's browser address lk-XXXXXXXX.localhost:PORT shows the server's own
// page through the app's browser route. The home server is the fake home
// server behind a node of our stack (tests/fixtures/fakepeer).
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { BINARY_DIR, context, launch, screenshot, startApp, startFakeHome, until } from './lib.mjs';

let browser, app, home, peer, tmp, dataDir;

// A loopback port that nothing listens on.
function closedPort() {
  return new Promise(resolve => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The home server's node: one JSON line per command on its standard input.
async function startPeer(args) {
  const proc = spawn(path.join(BINARY_DIR, 'tests', 'fakepeer'), args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiting = [];
  let buf = '';
  proc.stdout.on('data', d => {
    buf += d;
    for (let nl = buf.indexOf('\n'); nl >= 0; nl = buf.indexOf('\n')) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      if (waiting.length) waiting.shift()(line);
      else lines.push(line);
    }
  });
  const next = () => new Promise((resolve, reject) => {
    if (lines.length) return resolve(lines.shift());
    const timer = setTimeout(() => reject(new Error('fakepeer did not answer')), 20000);
    waiting.push(line => { clearTimeout(timer); resolve(line); });
  });
  const ready = JSON.parse(await next());
  return {
    ...ready, proc,
    ask: async line => { proc.stdin.write(line + '\n'); return JSON.parse(await next()); },
  };
}

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lk page peer '));
  dataDir = path.join(tmp, 'data');
  const away = `http://127.0.0.1:${await closedPort()}`;
  home = await startFakeHome();
  await home.control('/_fake/hello', { id: 'home-p', name: 'Peer Home', lan: away });
  await home.control('/_fake/script', {
    path: '/', status: 200, headers: { 'Content-Type': 'text/html' },
    bodyB64: Buffer.from('<title>Peer Home</title><h1>Welcome to Peer Home</h1>').toString('base64'),
  });
  const port = new URL(home.base).port;
  peer = await startPeer(['home', '--dir', path.join(tmp, 'node'), '--target', port, '--base', away + '/',
    '--id', 'home-p']);
  app = await startApp({ LARKSPAN_CONNECT_DIR: dataDir });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  if (app && app.exitCode === null) {
    const ended = new Promise(r => app.once('exit', r));
    app.kill('SIGTERM');
    await Promise.race([ended, new Promise(r => setTimeout(r, 3000))]);
    if (app.exitCode === null) app.kill('SIGKILL');
  }
  peer?.proc.stdin.end();
  await home?.stop();
  await new Promise(r => setTimeout(r, 200));
  if (peer && peer.proc.exitCode === null) peer.proc.kill('SIGKILL');
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

const log = () => fs.readFileSync(path.join(dataDir, 'connect.log'), 'utf8');
// The addresses the app handed to the browser ("opened" in test mode).
const opened = () => [...log().matchAll(/（測試）打開 (\S+)/g)].map(m => m[1]);

test('join over the peer link from the page, then the server\'s page at its .localhost address', async () => {
  const ctx = await context(browser);
  const page = await ctx.newPage();
  page.setDefaultTimeout(10000);
  await page.goto('http://127.0.0.1:8890/');
  await page.waitForSelector('#foot:not(:empty)');

  const { link } = await peer.ask('invite');
  await page.fill('#link', link);
  await page.click('#joinBtn');
  const card = '.server[data-id="home-p"]';
  await page.waitForSelector(card, { timeout: 60000 });
  assert.equal(await page.textContent(`${card} .name`), 'Peer Home');
  // The server paired this computer and opened its service to it.
  assert.equal((await peer.ask('allowed')).peers.length, 1);
  await screenshot(page, 'peer-joined');

  // Joining opened the server's browser address with the invite's secret.
  const first = await until(() => opened()[0], 8000, 'the opened address');
  const m = first.match(/^(http:\/\/lk-[0-9a-f]{8}\.localhost:\d+\/)#i=/);
  assert.ok(m, first);
  const address = m[1];

  // What the user sees there: the server's own page, over the peer link.
  const tab = await ctx.newPage();
  const res = await tab.goto(first);
  assert.equal(res.status(), 200);
  assert.equal(await tab.textContent('h1'), 'Welcome to Peer Home');
  assert.equal(await tab.title(), 'Peer Home');
  await screenshot(tab, 'peer-server-page');

  // The card's Open button gives the same address again.
  // (A click that lands just as the 2 s redraw replaces the button is lost.)
  await until(async () => {
    await page.click(`${card} button:text("Open")`, { timeout: 5000 }).catch(() => {});
    return until(() => opened().length >= 2, 3000).then(() => true, () => false);
  }, 30000, 'the second opening');
  assert.equal(opened()[1], address);
  await ctx.close();
});
