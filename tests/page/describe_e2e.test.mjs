// The descriptions section against the app's routes with the llama engine
// (tests/fixtures/aiapp: the app with its first waits shortened and, when
// asked, a table of model files served here). With the built-in table, whose
// hashes this build does not know, turning on asks first, names the download
// and then reports its failure without fetching anything. With files served
// here, the section shows the download's progress, then the descriptions
// written by the (fake) llama server, and the rewrite of a description by
// another device after its question.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, afterEach, before, test } from 'node:test';
import { BINARY_DIR, context, joinAndLink, launch, makeZip, portOpen, screenshot, startApp, startFakeHome, until }
  from './lib.mjs';

let browser, app, home, tmp, files;

before(async () => {
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lk describe '));
  browser = await launch();
});

afterEach(async () => {
  if (app && app.exitCode === null) {
    const ended = new Promise(r => app.once('exit', r));
    app.kill('SIGTERM');
    await ended;
  }
  await until(async () => !(await portOpen(8890)), 5000, 'port 8890 free').catch(() => {});
  await home?.stop();
  home = undefined;
});

after(async () => {
  await browser?.close();
  if (files) {
    files.closeAllConnections();
    await new Promise(r => files.close(r));
  }
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

// A fresh data folder, the fake home server with "home-7", and the app with
// the llama engine and the given environment added.
async function start(name, env = {}) {
  home = await startFakeHome();
  await home.control('/_fake/hello', { id: 'home-7', name: 'Living Room' });
  const data = path.join(tmp, name);
  app = await startApp({ LARKSPAN_CONNECT_DIR: data, HOME: path.join(tmp, 'home'),
    XDG_DATA_HOME: path.join(tmp, 'share'), XDG_CONFIG_HOME: path.join(tmp, 'config'),
    LARKSPAN_UPDATE_BASE: home.base, LARKSPAN_AI_ENGINE: 'llama', ...env }, path.join(BINARY_DIR, 'tests', 'aiapp'));
  return data;
}

async function openPage() {
  const ctx = await context(browser);
  const page = await ctx.newPage();
  page.setDefaultTimeout(15000);
  const asked = [];
  const answers = [];  // true accepts, false dismisses; accepts when empty
  page.on('dialog', d => { asked.push(d.message()); return answers.length && !answers.shift() ? d.dismiss() : d.accept(); });
  await page.goto('http://127.0.0.1:8890/');
  const card = await joinAndLink(page, home);
  const sec = `${card} [data-sec="home-7:ai"]`;
  const summary = () => page.textContent(`${sec} .sum`).then(s => s.trim(), () => '');
  return { ctx, page, asked, answers, sec, summary };
}

const QUESTION = 'Turn on AI Descriptions?\n\n' +
  '・Writes a one-line description and keywords for photos, videos and documents, and reads the text in photos, so they can be searched\n' +
  '・The work runs on this computer; descriptions are stored only on Larkspan\n' +
  '・Runs only on mains power and takes a few to about 20 seconds per file\n';

test('built-in model table: the question names the download, which then fails without fetching', async () => {
  const data = await start('builtin');
  const { ctx, page, asked, answers, sec, summary } = await openPage();
  await until(async () => (await summary()) === 'Off', 20000, 'the descriptions section');
  await page.click(`${sec} .secHead`);
  // A refusal leaves it off, here and in the app.
  answers.push(false);
  await page.check(`${sec} input[type=checkbox]`).catch(() => {});
  await until(() => asked.length === 1, 5000, 'the question');
  // The 4B model and its projector: 2,951,255,968 bytes.
  assert.equal(asked[0], QUESTION + '・The first time, about 2.7 GB is downloaded.');
  assert.equal(await page.isChecked(`${sec} input[type=checkbox]`), false);
  await page.waitForTimeout(2500);  // a redraw
  assert.equal(await summary(), 'Off');

  await page.check(`${sec} input[type=checkbox]`);
  await until(async () => (await summary()) === 'AI model download failed; will retry', 20000, 'the download failure')
    .catch(async e => { throw new Error(`${e.message}: "${await summary()}"`); });
  assert.equal(await page.isChecked(`${sec} input[type=checkbox]`), true);
  // Only one model can be chosen on this system: no model menu.
  assert.equal(await page.$(`${sec} select`), null);
  await screenshot(page, 'describe-llama-download-refused');
  assert.deepEqual(fs.readdirSync(path.join(data, 'ai')).filter(f => f.endsWith('.gguf') || f.endsWith('.part')), []);
  await ctx.close();
});

test('served model files: progress, descriptions written, a rewrite after its question', async () => {
  // The model files, the projector slowly so that the page shows progress.
  const body = n => Buffer.from(Array.from({ length: n }, (_, i) => (i * 7 + (i >> 11)) & 0xff));
  const served = {
    '/pkg.zip': makeZip([{ name: 'pkg/llama-server', data: Buffer.from('#!/bin/sh\n'), mode: 0o100755 }]),
    '/m4.gguf': body(300000),
    '/p4.gguf': body(4 << 20),
  };
  files = http.createServer(async (req, res) => {
    const b = served[req.url];
    if (!b) return void res.writeHead(404).end();
    res.writeHead(200, { 'Content-Length': b.length, 'Content-Type': 'application/octet-stream' });
    for (let at = 0; at < b.length; at += 64 << 10) {
      if (!res.write(b.subarray(at, at + (64 << 10)))) await new Promise(r => res.once('drain', r));
      if (req.url === '/p4.gguf') await new Promise(r => setTimeout(r, 60));
    }
    res.end();
  });
  await new Promise(r => files.listen(0, '127.0.0.1', r));
  const base = `http://127.0.0.1:${files.address().port}`;
  const file = (name, zip = false) => ({ name: name.slice(1), url: base + name, size: served[name].length, zip,
    sha: crypto.createHash('sha256').update(served[name]).digest('hex') });
  fs.writeFileSync(path.join(tmp, 'catalogue.json'), JSON.stringify({ server: file('/pkg.zip', true),
    models: [{ id: '4b', label: 'Qwen3-VL-4B', model: file('/m4.gguf'), mmproj: file('/p4.gguf') }] }));
  const records = path.join(tmp, 'llama');
  fs.mkdirSync(records);
  await start('served', { AIAPP_CATALOGUE: path.join(tmp, 'catalogue.json'),
    LARKSPAN_LLAMA_SERVER: path.join(BINARY_DIR, 'tests', 'fakellama'), FAKELLAMA_DIR: records });

  const { ctx, page, asked, sec, summary } = await openPage();
  // Two photos to describe, and one described by another device.
  const jpeg = await page.evaluate(() => {
    const c = document.createElement('canvas');
    c.width = 320;
    c.height = 240;
    const g = c.getContext('2d');
    g.fillStyle = '#48a';
    g.fillRect(0, 0, 320, 240);
    return c.toDataURL('image/jpeg', 0.9).split(',')[1];
  });
  await home.control('/_fake/ai', { imageB64: jpeg, items: [
    { id: 'l1', name: 'l1.jpg', key: 'l1' }, { id: 'l2', name: 'l2.jpg', key: 'l2' },
    { id: 'o1', name: 'o1.jpg', key: 'o1', doneBy: 'mac:apple-fm' }] });

  await until(async () => (await summary()) === 'Off', 20000, 'the descriptions section');
  await page.click(`${sec} .secHead`);
  await page.check(`${sec} input[type=checkbox]`);
  assert.equal(asked[0], QUESTION + '・The first time, about 0.0 GB is downloaded.');
  const states = new Set();
  const done = await until(async () => {
    const s = await summary();
    states.add(s.replace(/\d+%/, 'N%'));
    return /^2 written, all done$/.test(s);
  }, 60000, 'the descriptions').catch(async e => {
    throw new Error(`${e.message}: seen ${JSON.stringify([...states])}; ` +
      JSON.stringify(await home.control('/_fake/aistate')));
  });
  assert.ok(done);
  assert.ok(states.has('Downloading AI model N%'), JSON.stringify([...states]));
  const state = await home.control('/_fake/aistate');
  for (const id of ['l1', 'l2']) {
    assert.equal(state.items[id].by, 'windows:qwen3-vl-4b');
    assert.notEqual(state.items[id].caption, '');
  }
  await screenshot(page, 'describe-llama-written');

  // The description by the other device: rewritten after the question.
  const redo = `${sec} button:text("Rewrite with this computer's current model (1)")`;
  await page.waitForSelector(redo, { timeout: 30000 });
  await page.click(redo);
  await until(() => asked.length === 2, 5000, 'the rewrite question');
  assert.match(asked[1], /\b1\b/);
  assert.match(asked[1], /Qwen3-VL-4B/);
  await page.waitForSelector(`${sec} button:text("Queued; they will be rewritten gradually")`);
  await until(async () => (await home.control('/_fake/aistate')).items.o1.by === 'windows:qwen3-vl-4b', 30000,
    'the rewrite');
  await screenshot(page, 'describe-llama-rewrite');
  await ctx.close();
});
