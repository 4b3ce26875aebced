// The descriptions section against the built app's routes with the llama
// engine whose model files are not on this computer yet: turning it on asks
// first and says how much is downloaded, a refusal leaves it off, and once on
// the section reports the download's failure (this build knows no pinned
// hashes for the files, so nothing is fetched).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { context, joinAndLink, launch, screenshot, startApp, startFakeHome, until } from './lib.mjs';

let browser, app, home, tmp;

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lk describe '));
  home = await startFakeHome();
  await home.control('/_fake/hello', { id: 'home-7', name: 'Living Room' });
  app = await startApp({ LARKSPAN_CONNECT_DIR: path.join(tmp, 'data'), HOME: path.join(tmp, 'home'),
    XDG_DATA_HOME: path.join(tmp, 'share'), XDG_CONFIG_HOME: path.join(tmp, 'config'),
    LARKSPAN_UPDATE_BASE: home.base, LARKSPAN_AI_ENGINE: 'llama' });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  if (app && app.exitCode === null) app.kill('SIGTERM');
  await home?.stop();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

test('llama engine: the question names the download; on, the section follows the engine', async () => {
  const ctx = await context(browser);
  const page = await ctx.newPage();
  page.setDefaultTimeout(15000);
  const asked = [];
  let answer = false;
  page.on('dialog', d => { asked.push(d.message()); return answer ? d.accept() : d.dismiss(); });
  await page.goto('http://127.0.0.1:8890/');
  const card = await joinAndLink(page, home);
  const sec = `${card} [data-sec="home-7:ai"]`;
  const summary = () => page.textContent(`${sec} .sum`).then(s => s.trim(), () => '');
  await until(async () => (await summary()) === 'Off', 20000, 'the descriptions section');
  await page.click(`${sec} .secHead`);
  // 4B model and its projector: 2,951,255,968 bytes.
  const question = 'Turn on AI Descriptions?\n\n' +
    '・Writes a one-line description and keywords for photos, videos and documents, and reads the text in photos, so they can be searched\n' +
    '・The work runs on this computer; descriptions are stored only on Larkspan\n' +
    '・Runs only on mains power and takes a few to about 20 seconds per file\n' +
    '・The first time, about 2.7 GB is downloaded.';
  await page.check(`${sec} input[type=checkbox]`).catch(() => {});
  await until(() => asked.length === 1, 5000, 'the question');
  assert.equal(asked[0], question);
  assert.equal(await page.isChecked(`${sec} input[type=checkbox]`), false);
  await page.waitForTimeout(2500);  // a redraw: still off on the app's side
  assert.equal(await summary(), 'Off');

  answer = true;
  await page.check(`${sec} input[type=checkbox]`);
  await until(async () => (await summary()) === 'AI model download failed; will retry', 30000, 'the download failure')
    .catch(async e => { throw new Error(`${e.message}: "${await summary()}"`); });
  assert.equal(await page.isChecked(`${sec} input[type=checkbox]`), true);
  // Only the app's own 4B model exists here: no model menu.
  assert.equal(await page.$(`${sec} select`), null);
  await screenshot(page, 'describe-llama-download');
  const log = fs.readFileSync(path.join(tmp, 'data', 'connect.log'), 'utf8');
  assert.equal(fs.existsSync(path.join(tmp, 'data', 'ai', 'Qwen3VL-4B-Instruct-Q4_K_M.gguf')), false, log);
  await ctx.close();
});
