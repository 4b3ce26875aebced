// The page against the built app in local HTTP mode (127.0.0.1:8890) with a
// fake home server: the empty state, joining from an invite and from a deep
// link, the server card, removing, languages, dark mode and quitting. The
// data folder's path holds a blank and non-ASCII letters.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { BINARY_DIR, context, launch, screenshot, startApp, until } from './lib.mjs';

const FAKEHOME = path.join(BINARY_DIR, 'tests', 'fakehome');
const URL_ = 'http://127.0.0.1:8890/';

let browser, app, home, homeBase, tmp, dataDir;

function portOpen(port) {
  return new Promise(resolve => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

async function startHome() {
  home = spawn(FAKEHOME, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve, reject) => {
    let buf = '';
    home.stdout.on('data', d => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) resolve(buf.slice(0, nl));
    });
    home.once('exit', () => reject(new Error('fakehome ended')));
    home.once('error', reject);
  });
  homeBase = `http://127.0.0.1:${JSON.parse(line).http}`;
  const r = await fetch(homeBase + '/_fake/hello', { method: 'POST', body: JSON.stringify({ id: 'home-7', name: 'Living Room' }) });
  assert.equal(r.status, 200);
}

before(async () => {
  assert.equal(await portOpen(8890), false, 'port 8890 is in use by another program');
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lk page '));
  dataDir = path.join(tmp, '資料 夾');
  await startHome();
  // Update checks go to the fake home server, which has no release list; the
  // peer node's relay is a closed local port, so nothing reaches out.
  app = await startApp({ LARKSPAN_CONNECT_DIR: dataDir, LARKSPAN_UPDATE_BASE: homeBase });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  if (app && app.exitCode === null) app.kill('SIGTERM');
  if (home) home.stdin.end();
  await new Promise(r => setTimeout(r, 200));
  if (home && home.exitCode === null) home.kill('SIGTERM');
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

async function open(opts = {}, hash = '') {
  const ctx = await context(browser, opts);
  const page = await ctx.newPage();
  page.setDefaultTimeout(10000);
  page.on('dialog', d => d.accept());
  await page.goto(URL_ + hash);
  await page.waitForSelector('#foot:not(:empty)');
  return { ctx, page };
}

const invite = () => `larkspan://invite?i=ONE&u=${homeBase}/&id=home-7`;

test('empty state, join from an invite, the card, removing', async () => {
  const { ctx, page } = await open();
  assert.equal(await page.textContent('#noneCard'), 'No Larkspan yet. Paste an invite first.');
  assert.equal(await page.isVisible('#addBox'), true);
  // The relay is refused: the link QR is drawn from the node's own code.
  await until(async () => (await page.$('#qr svg')) !== null, 15000, 'QR area');
  assert.match(await page.textContent('#foot'), /^Connecting to relay… · v/);
  await screenshot(page, 'app-empty');

  await page.fill('#link', invite());
  await page.click('#joinBtn');
  await page.waitForSelector('.server[data-id="home-7"]');
  assert.equal(await page.textContent('.server .name'), 'Living Room');
  assert.equal(await page.isVisible('#addBox'), false);
  assert.equal(await page.isVisible('#addRow'), true);
  const saved = JSON.parse(fs.readFileSync(path.join(dataDir, 'servers.json'), 'utf8'));
  assert.equal(saved[0].id, 'home-7');
  await screenshot(page, 'app-server');

  await page.click('.server button:text("Open")');
  await until(() => fs.readFileSync(path.join(dataDir, 'connect.log'), 'utf8').includes('（測試）打開 ' + homeBase),
    8000, 'open logged');

  await page.click('.server button:text("Remove")');
  await page.waitForSelector('#noneCard:not([hidden])');
  assert.equal(fs.readFileSync(path.join(dataDir, 'servers.json'), 'utf8'), '[]');
  await ctx.close();
});

// Puts the fake home server's hello back as startHome made it.
async function resetHome() {
  await fetch(homeBase + '/_fake/reset', { method: 'POST' });
  await fetch(homeBase + '/_fake/hello', { method: 'POST', body: JSON.stringify({ id: 'home-7', name: 'Living Room' }) });
}

test('a failed Open shows on the server card until the next open', async () => {
  const { ctx, page } = await open();
  try {
    await page.fill('#link', invite());
    await page.click('#joinBtn');
    const card = '.server[data-id="home-7"]';
    await page.waitForSelector(card);
    assert.equal(await page.isVisible('#addBox'), false);
    // The server stops answering: the record has no peer-to-peer code, so Open fails with "notHome".
    const script = await fetch(homeBase + '/_fake/script', { method: 'POST',
      body: JSON.stringify({ path: '/rapi/hello', status: 503, times: 0 }) });
    assert.equal(script.status, 200);
    const shown = 'Home is not reachable and this invite has no peer-to-peer information (update the Larkspan).';
    const line = () => page.textContent(card + ' > .err');
    await page.click(card + ' button:text("Open")');
    await until(async () => (await line()) === shown, 10000, 'the error on the card');
    assert.equal(await page.isVisible(card + ' > .err'), true);
    assert.equal(await page.textContent(card + ' button'), 'Open');
    await screenshot(page, 'app-open-failed');
    // The list is redrawn every 2 s; the error stays.
    let polls = 0;
    page.on('request', r => { if (r.url().endsWith('/api/list')) polls++; });
    await until(() => polls >= 2, 15000, 'two redraws');
    assert.equal(await line(), shown);
    assert.equal(await page.textContent('#err'), '');

    // The next Open starts afresh.
    await resetHome();
    const opened = () => fs.readFileSync(path.join(dataDir, 'connect.log'), 'utf8').split('（測試）打開 ' + homeBase).length;
    const before = opened();
    await page.click(card + ' button:text("Open")');
    await until(async () => (await line()) === '', 5000, 'the error cleared');
    await until(() => opened() > before, 8000, 'open logged');
  } finally {
    await resetHome();
    await fetch(URL_ + 'api/remove', { method: 'POST', headers: { 'X-LK': '1', 'Content-Type': 'application/json' },
      body: JSON.stringify({ id: 'home-7' }) });
    await ctx.close();
  }
});

test('a join error shows in the invite card', async () => {
  const { ctx, page } = await open({ locale: 'ja-JP' });
  await page.fill('#link', 'hello');
  await page.click('#joinBtn');
  await until(async () => (await page.textContent('#err')) !== '', 8000, 'error line');
  assert.equal(await page.textContent('#err'), '招待リンクが見つかりません（larkspan://invite で始まるもの）');
  await screenshot(page, 'app-join-error-ja');
  await ctx.close();
});

test('deep link joins at once; Chinese and dark appearance', async () => {
  const escaped = encodeURIComponent(invite()).replace(/%20/g, '+');
  const { ctx, page } = await open({ locale: 'zh-TW', dark: true }, '#link=' + escaped);
  await page.waitForSelector('.server[data-id="home-7"]');
  assert.equal(new URL(page.url()).pathname + new URL(page.url()).hash, '/');
  assert.equal(await page.textContent('.server button'), '打開');
  await page.click('#addBtn');
  await screenshot(page, 'app-dark-zh-TW');
  await ctx.close();
});

test('update: the check link shows the failure for 4 s; the Beta box is saved', async () => {
  const { ctx, page } = await open();
  await page.waitForSelector('#checkLink:not([hidden])');
  await page.click('#checkLink');
  await until(async () => !['Checking…', 'Check for updates'].includes(await page.textContent('#checkLink')), 10000,
    'check result');
  assert.notEqual(await page.textContent('#checkLink'), 'You have the latest version');
  await until(async () => (await page.textContent('#checkLink')) === 'Check for updates', 8000, 'link back');
  // The save is answered with the update view, whose error is the failed
  // check that follows it: the box keeps the saved choice from the click
  // through the answer and the redraws after it.
  const answered = page.waitForResponse(r => r.url().endsWith('/api/update'));
  await page.check('#beta');
  await page.evaluate(() => {
    const box = document.getElementById('beta');
    window.betaSeen = [];
    window.betaTimer = setInterval(() => window.betaSeen.push(box.checked), 20);
  });
  const channel = path.join(dataDir, 'channel.json');
  await until(() => fs.existsSync(channel) && /"beta":\s*true/i.test(fs.readFileSync(channel, 'utf8')), 10000, 'channel.json');
  await answered;
  // A list poll is asked only once the one before it has been drawn, so the
  // second asked after the answer means at least one redraw came after it.
  let polls = 0;
  page.on('request', r => { if (r.url().endsWith('/api/list')) polls++; });
  await until(() => polls >= 2, 15000, 'two redraws');
  const seen = await page.evaluate(() => { clearInterval(window.betaTimer); return window.betaSeen; });
  assert.deepEqual([...new Set(seen)], [true]);
  assert.equal(await page.isChecked('#beta'), true);
  await screenshot(page, 'app-update');
  await ctx.close();
});

test('quit ends the app', async () => {
  const { ctx, page } = await open();
  const ended = new Promise(r => app.once('exit', code => r(code)));
  await page.click('#quitLink');
  await until(async () => (await page.textContent('body')).trim() === 'Larkspan Connect has quit.', 5000, 'bye');
  assert.equal(await ended, 0);
  await ctx.close();
});
