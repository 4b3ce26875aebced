// The update card against the real update routes: an installed copy of the
// app (tests/fixtures/updapp, version A with a key made here) finds version
// B on a signed list of the test's own; a package that does not match the
// list shows its error under the card and changes nothing; the real package
// installs, the app restarts as B and the page reloads itself with B's
// version.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { BINARY_DIR, context, launch, makeZip, portOpen, screenshot, startApp, until } from './lib.mjs';

const A = '2026.11.09-370';
const B = '2026.11.09-371';
let browser, app, srv, tmp, inst, exe;
const files = new Map();  // path -> bytes served
const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
const publicB64 = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('base64');
const settings = version => JSON.stringify({ version, key: publicB64 });

function publish(prefix, list) {
  const text = JSON.stringify(list);
  files.set(`/download/${prefix}metadata.json`, Buffer.from(text));
  files.set(`/download/${prefix}metadata.json.sig`, Buffer.from(crypto.sign(null, Buffer.from(text), privateKey).toString('base64') + '\n'));
}

// Ends every process whose program lies in the test's folder (the restarted
// copy is started by the app, not by the test).
function endInstalled() {
  for (const pid of fs.readdirSync('/proc').filter(n => /^\d+$/.test(n))) {
    try {
      if (fs.readlinkSync(`/proc/${pid}/exe`).startsWith(tmp + '/')) process.kill(Number(pid), 'SIGKILL');
    } catch (e) { /* gone or not ours */ }
  }
}

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lk update '));
  inst = path.join(tmp, 'inst');
  fs.mkdirSync(path.join(inst, 'LarkspanConnect', 'bin'), { recursive: true });
  exe = path.join(inst, 'LarkspanConnect', 'bin', 'LarkspanConnect');
  fs.copyFileSync(path.join(BINARY_DIR, 'tests', 'updapp'), exe);
  fs.chmodSync(exe, 0o755);
  fs.writeFileSync(path.join(inst, 'LarkspanConnect', 'bin', 'update-test.json'), settings(A));
  srv = http.createServer((req, res) => {
    const body = files.get(new URL(req.url, 'http://x').pathname);
    res.writeHead(body ? 200 : 404, { 'Content-Type': 'application/octet-stream' });
    res.end(body);
  });
  await new Promise(r => srv.listen(0, '127.0.0.1', r));
  app = await startApp({ LARKSPAN_CONNECT_DIR: path.join(tmp, 'data'),
    LARKSPAN_UPDATE_BASE: `http://127.0.0.1:${srv.address().port}` }, exe);
  browser = await launch();
});

after(async () => {
  await browser?.close();
  if (app && app.exitCode === null) app.kill('SIGTERM');
  if (tmp) endInstalled();
  await until(async () => !(await portOpen(8890)), 5000, 'port 8890 free').catch(() => {});
  srv?.closeAllConnections();
  await new Promise(r => (srv ? srv.close(r) : r()));
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

test('a package that does not match is refused; the real one installs and the page follows', async () => {
  const program = fs.readFileSync(path.join(BINARY_DIR, 'tests', 'updapp'));
  const pkg = makeZip([
    { name: 'LarkspanConnect/', mode: 0o40755 },
    { name: 'LarkspanConnect/bin/', mode: 0o40755 },
    { name: 'LarkspanConnect/bin/LarkspanConnect', data: program, mode: 0o100755 },
    { name: 'LarkspanConnect/bin/update-test.json', data: Buffer.from(settings(B)), mode: 0o100644 },
  ]);
  const port = srv.address().port;
  publish('', [{ version: B, platform: 'app:connect-linux-x64', url: `http://127.0.0.1:${port}/apps/b.zip`,
    sha256: crypto.createHash('sha256').update(pkg).digest('hex'), size: pkg.length }]);
  publish('beta/', []);
  const damaged = Buffer.from(pkg);
  damaged[damaged.length >> 1] ^= 0xff;
  files.set('/apps/b.zip', damaged);

  const ctx = await context(browser);
  const page = await ctx.newPage();
  page.setDefaultTimeout(15000);
  await page.goto('http://127.0.0.1:8890/');
  await until(async () => (await page.textContent('#foot')).endsWith(' · v1.0.1 (370) Alpha'), 10000, 'version A');
  await page.click('#checkLink');
  await until(async () => (await page.textContent('#checkLink')) === 'Version 1.0.1 (371) Alpha is available', 10000,
    'the check result');
  await page.waitForSelector('#upd:not([hidden])');
  assert.equal(await page.textContent('#updText'), 'Version 1.0.1 (371) Alpha is available');
  await screenshot(page, 'update-available');

  // The damaged download: the error under the card, A keeps running untouched.
  // The package is large: downloading and hashing it on a loaded machine takes a while.
  await page.click('#updBtn');
  await until(async () => (await page.textContent('#updErr')) === 'The download does not match the list. Try again later',
    30000, 'the error under the card');
  // It stays through the redraws until the button is pressed again: a poll
  // is asked only after the one before it was drawn.
  let polls = 0;
  page.on('request', r => { if (r.url().endsWith('/api/list')) polls++; });
  await until(() => polls >= 2, 15000, 'two redraws');
  assert.equal(await page.textContent('#updErr'), 'The download does not match the list. Try again later');
  assert.equal(await page.textContent('#updBtn'), 'Update');
  assert.equal(app.exitCode, null);
  assert.deepEqual(fs.readdirSync(inst), ['LarkspanConnect']);

  // The real package: A installs it and ends with 0; B answers and the page
  // reloads itself with B's version.
  files.set('/apps/b.zip', pkg);
  await page.click('#updBtn');
  assert.equal(await page.textContent('#updBtn'), 'Updating…');
  assert.equal(await new Promise(r => (app.exitCode !== null ? r(app.exitCode) : app.once('exit', r))), 0);
  await until(async () => (await page.textContent('#foot').catch(() => '')).endsWith(' · v1.0.1 (371) Alpha'), 30000,
    'the page of version B');
  assert.equal(await page.isHidden('#upd'), true);
  assert.deepEqual(fs.readFileSync(exe), program);
  await until(() => fs.readdirSync(inst).length === 1, 5000, 'the old copy removed');
  const log = fs.readFileSync(path.join(tmp, 'data', 'connect.log'), 'utf8');
  assert.match(log, / 更新到 2026\.11\.09-371\n/);
  assert.match(log, / 小幫手 2026\.11\.09-371 啟動\n/);
  await screenshot(page, 'update-done');
  await ctx.close();
});
