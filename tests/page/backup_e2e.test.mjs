// The backup, free-space and description sections against the built app's
// routes and the fake home server: linking through the server's confirmation,
// the description engine's answer, adding a folder, backing up, then finding
// an old photo and moving it to the Trash.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { context, joinAndLink, launch, screenshot, startApp, startFakeHome, until } from './lib.mjs';

let browser, app, home, tmp, dataDir, photos;

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lk backup '));
  dataDir = path.join(tmp, 'data');
  photos = path.join(tmp, 'home', '相片 Photos');
  fs.mkdirSync(photos, { recursive: true });
  fs.writeFileSync(path.join(photos, 'new.jpg'), 'new photo');
  const old = path.join(photos, 'old.jpg');
  fs.writeFileSync(old, 'old photo');
  const twoYears = Date.now() / 1000 - 2 * 366 * 86400;
  fs.utimesSync(old, twoYears, twoYears);
  home = await startFakeHome();
  await home.control('/_fake/hello', { id: 'home-7', name: 'Living Room' });
  app = await startApp({ LARKSPAN_CONNECT_DIR: dataDir, HOME: path.join(tmp, 'home'),
    XDG_DATA_HOME: path.join(tmp, 'share'), XDG_CONFIG_HOME: path.join(tmp, 'config'),
    LARKSPAN_UPDATE_BASE: home.base, LARKSPAN_AI_ENGINE: 'apple' });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  if (app && app.exitCode === null) app.kill('SIGTERM');
  await home?.stop();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

test('link, add a folder, back up, free space', async () => {
  const ctx = await context(browser);
  const page = await ctx.newPage();
  page.setDefaultTimeout(15000);
  const asked = [];
  page.on('dialog', d => { asked.push(d.message()); d.accept(); });
  await page.goto('http://127.0.0.1:8890/');
  const card = await joinAndLink(page, home);
  await screenshot(page, 'backup-linking');
  // The section shows while the claim is still being finished; then the
  // linked state.
  await until(async () => (await page.textContent(`${card} [data-sec="home-7:bk"] .sum`)).trim() === 'No folders yet',
    15000, 'the linked state');
  assert.equal(await page.textContent(`${card} .account`), 'anna');
  // Descriptions with the on-device engine, which this computer's describer
  // reports as not available: the section says why and offers no switch.
  const aiSec = `${card} [data-sec="home-7:ai"]`;
  await until(async () => (await page.textContent(`${aiSec} .sum`).catch(() => '')).trim() ===
    'This Mac does not support Apple Intelligence', 20000, 'the descriptions section');
  assert.equal(await page.$(`${aiSec} input[type=checkbox]`), null);

  // A wrong path, then the real folder.
  await page.fill(`${card} input[type=text]`, path.join(tmp, 'missing'));
  await page.click(`${card} button:text-is("Add folder")`);
  await until(async () => (await page.textContent(`${card} > .err`)) === 'Folder not found', 5000, 'noFolder');
  await page.fill(`${card} input[type=text]`, photos);
  await page.click(`${card} button:text-is("Add folder")`);
  // With a folder the section closes by default.
  await page.waitForSelector(`${card} .folder .path:text("${photos}")`, { state: 'attached' });
  await page.click(`${card} [data-sec="home-7:bk"] .secHead`);
  await page.check(`${card} label:has-text("Automatic backup") input`);
  await page.click(`${card} button:text("Back up now")`);
  const summary = () => page.textContent(`${card} [data-sec="home-7:bk"] .sum`).then(t => t.trim());
  await until(async () => /^Last /.test(await summary()), 30000, 'a finished backup')
    .catch(async e => {
      throw new Error(`${e.message}: "${await summary()}"\n${fs.readFileSync(path.join(dataDir, 'connect.log'), 'utf8')}`);
    });
  const files = (await home.control('/_fake/bkstate')).files;
  assert.equal(Object.keys(files).length, 2);
  await screenshot(page, 'backup-done');

  // Free space: photos older than a year that the server holds.
  await page.click(`${card} [data-sec="home-7:cl"] .secHead`);
  await page.click(`${card} button:text("Find what can go")`);
  await page.waitForSelector(`${card} button:text("Move to Trash")`, { timeout: 20000 });
  assert.match(await page.textContent(`${card} [data-sec="home-7:cl"]`), /Found 1 \(0 KB\), all already on Larkspan/);
  assert.equal(await page.textContent(`${card} .sample`), 'old.jpg');
  await screenshot(page, 'backup-free-space');
  await page.click(`${card} button:text("Move to Trash")`);
  await until(async () => /1 moved to the Trash/.test(await page.textContent(`${card} [data-sec="home-7:cl"]`)),
    20000, 'moved');
  assert.equal(asked.at(-2), 'Move 1 photos and videos (0 KB) to the Trash?');
  assert.match(asked.at(-1), /old\.jpg/);
  assert.equal(fs.existsSync(path.join(photos, 'old.jpg')), false);
  assert.equal(fs.existsSync(path.join(tmp, 'share', 'Trash', 'files', 'old.jpg')), true);
  assert.equal(fs.existsSync(path.join(photos, 'new.jpg')), true);

  // Unlink asks first and takes the backup area back to its start.
  await page.click(`${card} a:text("Unlink")`);
  await page.waitForSelector(`${card} button:text("Link this computer")`);
  await ctx.close();
});
