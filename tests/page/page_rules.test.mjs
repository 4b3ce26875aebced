// The page's rules in a real browser against a stub of the local API that
// serves the real page: languages, the add box, error words, the backup,
// free-space and description sections, deep links, updates and quitting.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Stub, context, launch, screenshot, until } from './lib.mjs';

let browser;
before(async () => { browser = await launch(); });
// Fail fast instead of at playwright's default of 30 s.
const TIMEOUT = 8000;
after(async () => { await browser?.close(); });

async function open(stub, opts = {}, hash = '') {
  const ctx = await context(browser, opts);
  const page = await ctx.newPage();
  page.setDefaultTimeout(TIMEOUT);
  page.on('dialog', d => (opts.dialogs ? opts.dialogs(d) : d.accept()));
  await page.goto(stub.url + hash);
  await page.waitForSelector('#foot:not(:empty)');
  return { ctx, page };
}

// Sets the list the stub answers and draws it at once, without waiting for the next poll.
async function show(stub, page, servers) {
  stub.list = { ...stub.list, servers };
  await page.evaluate(l => render(l), stub.list);
}

async function withStub(fn) {
  const stub = await new Stub().start();
  try { await fn(stub); } finally { await stub.stop(); }
}

const linked = (bk = {}) => ({
  linked: true, dir: 'PC-Alice', folders: ['/home/a/Pictures'], last: 0, st: { state: 'idle' },
  account: 'alice', paused: false, cellOK: false, keep: 0, ...bk,
});
const server = (id, name, bk, conn = 'ok') => ({ id, name, base: 'http://192.0.2.9/', peer: '', bk, conn });

describe('languages', () => {
  const cases = [
    ['ja-JP', 'Larkspan がまだありません。まず招待リンクを貼り付けてください。', 'P2P 準備完了'],
    ['zh-TW', '還沒有雀嶺苑。請先貼上邀請連結。', '點對點已就緒'],
    ['zh-CN', '還沒有雀嶺苑。請先貼上邀請連結。', '點對點已就緒'],
    ['fr-FR', 'No Larkspan yet. Paste an invite first.', 'Peer-to-peer ready'],
    ['', '還沒有雀嶺苑。請先貼上邀請連結。', '點對點已就緒'],
  ];
  for (const [locale, none, ready] of cases) {
    test(`browser language "${locale}"`, () => withStub(async stub => {
      const { ctx, page } = await open(stub, { locale });
      assert.equal(await page.textContent('#noneCard'), none);
      assert.equal(await page.textContent('#foot'), ready + ' · v1.0.1 (370) Alpha');
      assert.equal(await page.title(), 'Larkspan Connect');
      // Empty texts hide their element.
      assert.equal(await page.isHidden('.sub'), true);
      await screenshot(page, 'lang-' + (locale || 'none'));
      await ctx.close();
    }));
  }
});

test('add box: open with no server; with a server only while adding', () => withStub(async stub => {
  const { ctx, page } = await open(stub);
  assert.equal(await page.isVisible('#addBox'), true);
  assert.equal(await page.isVisible('#addRow'), false);
  assert.equal(await page.isVisible('#cancelRow'), false);
  await page.waitForSelector('#qr svg');
  assert.equal(stub.posts.length, 0);

  stub.list.servers = [server('s1', 'Home', null)];
  await page.waitForSelector('#addBox', { state: 'hidden' });
  assert.equal(await page.isVisible('#addRow'), true);
  assert.equal(await page.isVisible('#cancelRow'), false);
  await page.click('#addBtn');
  assert.equal(await page.isVisible('#addBox'), true);
  assert.equal(await page.isVisible('#cancelRow'), true);
  await page.fill('#link', 'typed');
  await page.click('#cancelBtn');
  assert.equal(await page.isVisible('#addBox'), false);
  assert.equal(await page.inputValue('#link'), '');
  await ctx.close();
}));

test('QR code: empty text shows starting, unchanged text is not redrawn, overlong text is survived', () => withStub(async stub => {
  stub.linkqr = { qr: '' };
  const { ctx, page } = await open(stub);
  await until(async () => (await page.textContent('#qr')) === 'Starting…', 3000, 'starting text');
  stub.linkqr = { qr: 'larkspan-pair-code' };
  await page.waitForSelector('#qr svg', { timeout: 8000 });
  await page.evaluate(() => { document.querySelector('#qr svg').dataset.mark = '1'; });
  const polls = () => page.evaluate(() => performance.getEntriesByType('resource').filter(e => e.name.endsWith('/api/linkqr')).length);
  const n = await polls();
  await until(async () => (await polls()) > n, 8000, 'another QR poll');
  assert.equal(await page.getAttribute('#qr svg', 'data-mark'), '1');
  stub.linkqr = { qr: 'x'.repeat(16384) };  // too long for a QR code
  const m = await polls();
  await until(async () => (await polls()) > m, 8000, 'another QR poll');
  assert.equal(await page.getAttribute('#qr svg', 'data-mark'), '1');
  await ctx.close();
}));

describe('error words', () => {
  const cases = [
    ['p2p:xyz', 'Peer-to-peer failed: xyz'],
    ['p2p:p2pNoReply', 'Could not connect peer-to-peer. Try again later.'],
    ['noServer', 'Larkspan not found'],
    ['strangeWord', 'strangeWord'],
    ['<b>x</b>', '<b>x</b>'],
  ];
  test('join failures show in the invite card', () => withStub(async stub => {
    const { ctx, page } = await open(stub);
    for (const [word, shown] of cases) {
      stub.answers['/api/join'] = { error: word };
      await page.fill('#link', '  larkspan://invite?i=1  ');
      await page.click('#joinBtn');
      await until(async () => (await page.textContent('#err')) === shown, 3000, shown);
    }
    assert.equal(await page.$('#err b'), null);
    assert.deepEqual(stub.posted('/api/join')[0], {
      path: '/api/join', body: { link: 'larkspan://invite?i=1' }, marker: '1', type: 'application/json' });
    await ctx.close();
  }));
});

test('an empty invite only takes the focus; a join success closes the add box', () => withStub(async stub => {
  stub.list.servers = [server('s1', 'Home', null)];
  const { ctx, page } = await open(stub);
  await page.click('#addBtn');
  await page.click('#joinBtn');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'link');
  assert.equal(stub.posted('/api/join').length, 0);
  await page.fill('#link', 'larkspan://invite?i=2');
  await page.click('#joinBtn');
  await page.waitForSelector('#addBox', { state: 'hidden' });
  assert.equal(await page.inputValue('#link'), '');
  await ctx.close();
}));

test('deep link joins at once and leaves the address at "/"', () => withStub(async stub => {
  const link = 'larkspan://invite?i=a b&u=http://x/';
  const escaped = encodeURIComponent(link).replace(/%20/g, '+');
  const { ctx, page } = await open(stub, {}, '#link=' + escaped);
  await until(() => stub.posted('/api/join').length === 1, 3000, 'join');
  assert.deepEqual(stub.posted('/api/join')[0].body, { link });
  const here = () => page.evaluate(() => location.pathname + location.hash);
  assert.equal(await here(), '/');
  // The window shows a second link in the page that is already open.
  await page.evaluate(() => { location.hash = '#link=larkspan%3A%2F%2Finvite%3Fi%3D2'; });
  await until(() => stub.posted('/api/join').length === 2, 3000, 'second join');
  assert.deepEqual(stub.posted('/api/join')[1].body, { link: 'larkspan://invite?i=2' });
  assert.equal(await here(), '/');
  await ctx.close();
}));

test('server names and other received texts stay text', () => withStub(async stub => {
  const evil = '<img src=x onerror="window.pwned=1">';
  stub.list.servers = [server('s1', evil, linked({ account: evil, dir: evil, folders: [evil],
    st: { state: 'error', err: evil } }))];
  const { ctx, page } = await open(stub);
  await page.waitForSelector('.server');
  assert.equal(await page.textContent('.server .name'), evil);
  assert.equal(await page.$('.server img'), null);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.match(await page.textContent('.server'), /Stopped \(<img/);
  await ctx.close();
}));

test('server card: dots, open failure and removal', () => withStub(async stub => {
  stub.list.servers = [server('s1', 'Up', null, 'ok'), server('s2', 'Down', null, 'down'), server('s3', 'New', null, '')];
  stub.answers['/api/open'] = { error: 'offline' };
  let asked = '';
  const { ctx, page } = await open(stub, { dialogs: d => { asked = d.message(); d.accept(); } });
  await page.waitForSelector('.server');
  assert.deepEqual(await page.$$eval('.server .dot', ds => ds.map(d => [d.className, d.title])),
    [['dot ok', 'Connected'], ['dot down', 'Not reachable'], ['dot', 'Checking']]);
  await page.click('.server[data-id=s1] button:text("Open")');
  await until(() => stub.posted('/api/open').length === 1);
  assert.deepEqual(stub.posted('/api/open')[0].body, { id: 's1' });
  // The failure shows on that card, not in the hidden invite card.
  const shown = 'Cannot reach this Larkspan. Check the network and try again';
  await until(async () => (await page.textContent('.server[data-id=s1] > .err')) === shown, 3000, shown);
  assert.equal(await page.textContent('.server[data-id=s2] > .err'), '');
  assert.equal(await page.textContent('#err'), '');
  await page.click('.server[data-id=s2] button:text("Remove")');
  await until(() => stub.posted('/api/remove').length === 1);
  assert.match(asked, /“Down”/);
  assert.deepEqual(stub.posted('/api/remove')[0].body, { id: 's2' });
  await ctx.close();
}));

test('removal is not sent when the question is declined', () => withStub(async stub => {
  stub.list.servers = [server('s1', 'Home', null)];
  const { ctx, page } = await open(stub, { dialogs: d => d.dismiss() });
  await page.click('.server button:text("Remove")');
  await page.waitForTimeout(300);
  assert.equal(stub.posted('/api/remove').length, 0);
  await ctx.close();
}));

describe('backup section', () => {
  const summary = async page => (await page.textContent('[data-sec="s1:bk"] .sum')).trim();
  const barWidth = page => page.$eval('[data-sec="s1:bk"] .bar > div', d => d.style.width);
  const cases = [
    [{ state: 'uploading', done: 0, total: 3, bytes: 0, totalB: 0 }, '0 / 30 KB / 0 KB', '0%'],
    [{ state: 'uploading', done: 2, total: 3, bytes: 3 << 20, totalB: 2 << 20 }, '2 / 33.0 MB / 2.0 MB', '100%'],
    [{ state: 'uploading', done: 1, total: 4, bytes: 1536, totalB: 6144 }, '1 / 42 KB / 6 KB', '25%'],
    [{ state: 'error', err: 'http500' }, 'Stopped (http500)'],
    [{ state: 'metered' }, 'Phone hotspot, paused'],
    [{ state: 'quota' }, 'Limit reached'],
    [{ state: 'scanning' }, 'Checking…'],
    [{ state: 'linking' }, 'In your browser, tap “Start backup” on Larkspan…'],
    [{ state: 'idle' }, 'Not backed up yet'],
  ];
  test('summaries, with the upload bar', () => withStub(async stub => {
    const { ctx, page } = await open(stub);
    for (const [st, text, width] of cases) {
      await show(stub, page, [server('s1', 'Home', linked({ st }))]);
      assert.equal(await summary(page), text);
      if (width) assert.equal(await barWidth(page), width);
    }
    await show(stub, page, [server('s1', 'Home', linked({ folders: null }))]);
    assert.equal(await summary(page), 'No folders yet');
    await ctx.close();
  }));

  test('folders, suggestions, options, quota and actions', () => withStub(async stub => {
    stub.list.bkSuggest = [{ path: '/home/a/Desktop', key: 'desktop' }, { path: '/home/a/Pictures', key: 'pictures' }];
    stub.list.servers = [server('s1', 'Home', linked({ used: 12, limit: 500, last: 1700000000,
      st: { state: 'idle', skipped: 4 }, paused: true }))];
    const { ctx, page } = await open(stub);
    await page.waitForSelector('[data-sec="s1:bk"]');
    stub.hold = true;
    // With a folder the section starts closed.
    assert.equal(await page.isVisible('[data-sec="s1:bk"] .secBody'), false);
    assert.match(await summary(page), /^Last \d+\/\d+, \d\d:\d\d$/);
    await page.click('[data-sec="s1:bk"] .secHead');
    const text = await page.textContent('[data-sec="s1:bk"] .secBody');
    assert.match(text, /PC-Alice · 12 photos and videos backed up, limit 500/);
    assert.match(text, /4 files skipped this time/);
    assert.deepEqual(await page.$$eval('[data-sec="s1:bk"] button', bs => bs.map(b => b.textContent)),
      ['Remove', 'Add folder', '+ Desktop', 'Back up now']);
    assert.equal(await page.getAttribute('[data-sec="s1:bk"] input[type=text]', 'placeholder'),
      'Paste a folder path, e.g. C:\\Users\\you\\Pictures');
    const boxes = page.locator('[data-sec="s1:bk"] input[type=checkbox]');
    assert.equal(await boxes.nth(0).isChecked(), false);  // paused
    await page.click('[data-sec="s1:bk"] button:text("+ Desktop")');
    await boxes.nth(1).check();
    await page.fill('[data-sec="s1:bk"] input[type=text]', ' /home/a/Music ');
    await page.click('[data-sec="s1:bk"] button:text("Add folder")');
    await page.click('[data-sec="s1:bk"] button:text("Back up now")');
    await until(() => stub.posted('/api/bk/now').length === 1);
    assert.deepEqual(stub.posted('/api/bk/add').map(p => p.body),
      [{ id: 's1', path: '/home/a/Desktop' }, { id: 's1', path: '/home/a/Music' }]);
    assert.deepEqual(stub.posted('/api/bk/opt').map(p => p.body), [{ id: 's1', cellOK: true }]);
    // The open section is remembered in local storage.
    assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('lkOpen'))), { 's1:bk': true });
    await ctx.close();
  }));

  test('an action error shows in the server line; the folder picker button', () => withStub(async stub => {
    stub.list.bkPick = true;
    stub.list.servers = [server('s1', 'Home', linked({ folders: [] }))];
    stub.answers['/api/bk/pick'] = { error: 'overlap' };
    const { ctx, page } = await open(stub);
    // No folder: the section starts open.
    await page.click('[data-sec="s1:bk"] button:text("+ Add folder")');
    await until(async () => (await page.textContent('.server > .err')) === 'This folder overlaps one already chosen', 3000);
    await ctx.close();
  }));

  test('not linked: link once; linking: cancel; unlinked note', () => withStub(async stub => {
    stub.list.servers = [server('s1', 'A', { linked: false, st: { state: 'unlinked' } }),
      server('s2', 'B', { linked: false, st: { state: 'linking' } })];
    const { ctx, page } = await open(stub);
    await page.waitForSelector('.server');
    assert.match(await page.textContent('.server[data-id=s1]'), /The backup of this computer was removed/);
    await page.click('.server[data-id=s1] button:text("Link this computer")');
    await page.click('.server[data-id=s2] button:text("Cancel")');
    await until(() => stub.posted('/api/bk/cancel').length === 1);
    assert.deepEqual(stub.posted('/api/bk/link')[0].body, { id: 's1' });
    assert.match(await page.textContent('.server[data-id=s2]'), /Start backup/);
    await ctx.close();
  }));

  test('unlink and switch account ask first', () => withStub(async stub => {
    stub.list.servers = [server('s1', 'Home', linked())];
    const asked = [];
    const { ctx, page } = await open(stub, { dialogs: d => { asked.push(d.message()); d.accept(); } });
    await page.click('.server a:text("Unlink")');
    await page.click('.server a:text("Back up to another account")');
    await until(() => stub.posted('/api/bk/link').length === 1);
    assert.deepEqual(stub.posted('/api/bk/off')[0].body, { id: 's1' });
    assert.match(asked[0], /“Home”/);
    assert.match(asked[1], /Switch account/);
    await ctx.close();
  }));
});

describe('free-space section', () => {
  const clean = c => [server('s1', 'Home', linked({ keep: 180, clean: c }))];
  const body = page => page.textContent('[data-sec="s1:cl"] .secBody');
  test('10 found with 8 names: names joined, then "⋯"; two questions before moving', () => withStub(async stub => {
    const names = ['a.jpg', 'b.jpg', 'c.jpg', 'd.jpg', 'e.jpg', 'f.jpg', 'g.jpg', 'h.jpg'];
    stub.list.servers = clean({ n: 10, bytes: 3 << 20, days: 180, folders: { Pictures: 7, DCIM: 3 }, sample: names });
    const asked = [];
    const { ctx, page } = await open(stub, { dialogs: d => { asked.push(d.message()); d.accept(); } });
    await page.waitForSelector('[data-sec="s1:cl"]');
    assert.equal((await page.textContent('[data-sec="s1:cl"] .sum')).trim(), '3.0 MB');
    await page.click('[data-sec="s1:cl"] .secHead');
    const text = await body(page);
    assert.match(text, /Found 10 \(3\.0 MB\), all already on Larkspan/);
    assert.equal(await page.textContent('[data-sec="s1:cl"] .sample'), names.join('、') + '⋯');
    assert.equal(await page.inputValue('[data-sec="s1:cl"] select'), '180');
    await page.click('[data-sec="s1:cl"] button:text("Move to Trash")');
    await until(() => stub.posted('/api/bk/cleando').length === 1);
    assert.equal(asked[0], 'Move 10 photos and videos (3.0 MB) to the Trash?');
    assert.match(asked[1], /「Pictures」7、「DCIM」3/);
    assert.match(asked[1], /a\.jpg、b\.jpg、c\.jpg/);
    await ctx.close();
  }));
  const cases = [
    ['busy searching', { n: 0, busy: true }, /Looking…/, true],
    ['busy moving', { n: 3, busy: true, sample: ['x'] }, /Moving…/, true],
    ['moved with some left', { n: 3, moved: 2, err: 'some' }, /2 moved to the Trash.*Some files changed/, false],
    ['failed check', { n: 0, err: 'offline' }, /Cannot reach this Larkspan/, false],
    ['nothing found', { n: 0 }, /Nothing to clear/, false],
  ];
  test('states of the search and the move', () => withStub(async stub => {
    const { ctx, page } = await open(stub);
    for (const [name, c, re, busy] of cases) {
      await show(stub, page, clean(c));
      assert.match(await body(page), re, name);
      assert.equal(await page.isDisabled('[data-sec="s1:cl"] button:text("Find what can go")'), busy, name);
    }
    await ctx.close();
  }));
  test('the age menu and the search', () => withStub(async stub => {
    stub.list.servers = [server('s1', 'Home', linked())];
    const { ctx, page } = await open(stub);
    await page.waitForSelector('[data-sec="s1:cl"]');
    await page.click('[data-sec="s1:cl"] .secHead');
    assert.equal(await page.inputValue('[data-sec="s1:cl"] select'), '365');
    await page.selectOption('[data-sec="s1:cl"] select', '730');
    await page.click('[data-sec="s1:cl"] button:text("Find what can go")');
    await until(() => stub.posted('/api/bk/cleanscan').length === 1);
    assert.deepEqual(stub.posted('/api/bk/cleanscan')[0].body, { id: 's1', days: 730 });
    await ctx.close();
  }));
});

describe('descriptions section', () => {
  const ai = a => [server('s1', 'Home', linked({ ai: { on: true, ok: true, why: '', count: 5, state: 'idle',
    done: 0, left: 0, known: false, redo: -1, engine: 'llama', modelLabel: 'Qwen3-VL 4B', ...a } }))];
  const cases = [
    [{ ok: false, why: 'noTool' }, 'This version has no AI Descriptions. Please update'],
    [{ ok: false, why: 'noVision' }, 'ai_noVision'],
    [{ on: false }, 'Off'],
    [{ state: 'running', done: 3, left: 9 }, '3 written, 9 to go'],
    [{ state: 'download', done: 42 }, 'Downloading AI model 42%'],
    [{ state: 'away', engine: 'apple' }, 'Away from home: only what this computer just backed up'],
    [{ state: 'away' }, 'Away from home; continues when back home'],
    [{ state: 'idle', known: true, left: 7 }, '5 written, 7 to go'],
    [{ state: 'idle', known: true, left: 0 }, '5 written, all done'],
    [{ state: 'idle' }, '5 written'],
  ];
  test('summaries', () => withStub(async stub => {
    const { ctx, page } = await open(stub);
    for (const [a, text] of cases) {
      await show(stub, page, ai(a));
      assert.equal((await page.textContent('[data-sec="s1:ai"] .sum')).trim(), text);
    }
    await ctx.close();
  }));
  test('turning on asks with the points; a refusal leaves it off', () => withStub(async stub => {
    stub.list.servers = ai({ on: false, needGB: '3.2' });
    const asked = [];
    let accept = false;
    const { ctx, page } = await open(stub, { dialogs: d => { asked.push(d.message()); accept ? d.accept() : d.dismiss(); } });
    stub.hold = true;
    await page.click('[data-sec="s1:ai"] .secHead');
    const box = page.locator('[data-sec="s1:ai"] input[type=checkbox]');
    await box.check({ force: true }).catch(() => {});
    assert.equal(await box.isChecked(), false);
    assert.equal(stub.posted('/api/bk/ai').length, 0);
    assert.match(asked[0], /^Turn on AI Descriptions\?\n\n・Writes .*\n・.*\n・.*\n・The first time, about 3\.2 GB is downloaded\.$/);
    accept = true;
    await box.check();
    await until(() => stub.posted('/api/bk/ai').length === 1);
    assert.deepEqual(stub.posted('/api/bk/ai')[0].body, { id: 's1', on: true });
    await ctx.close();
  }));
  test('model menu asks before a download and restores on refusal; rewrite button', () => withStub(async stub => {
    stub.list.servers = ai({ model: '4b', dl: { '4b': '0.0', '8b': '6.1' }, redo: 12 });
    const asked = [];
    let accept = false;
    const { ctx, page } = await open(stub, { dialogs: d => { asked.push(d.message()); accept ? d.accept() : d.dismiss(); } });
    stub.hold = true;
    await page.click('[data-sec="s1:ai"] .secHead');
    await page.selectOption('[data-sec="s1:ai"] select', '8b');
    assert.equal(await page.inputValue('[data-sec="s1:ai"] select'), '4b');
    assert.match(asked[0], /6\.1 GB/);
    accept = true;
    await page.selectOption('[data-sec="s1:ai"] select', '8b');
    await until(() => stub.posted('/api/bk/aimodel').length === 1);
    assert.deepEqual(stub.posted('/api/bk/aimodel')[0].body, { id: 's1', model: '8b' });
    stub.answers['/api/bk/redo'] = { ok: true, n: 12 };
    await page.waitForSelector('[data-sec="s1:ai"] button:text("Rewrite")');
    await page.click('[data-sec="s1:ai"] button:text("Rewrite")');
    await until(() => stub.posted('/api/bk/redo').length === 1);
    assert.match(asked.at(-1), /rewrite 12 descriptions .* with Qwen3-VL 4B/);
    await ctx.close();
  }));
});

test('typing in the list stops its redraw', () => withStub(async stub => {
  stub.list.servers = [server('s1', 'Home', linked({ folders: [] }))];
  const { ctx, page } = await open(stub);
  await page.click('[data-sec="s1:bk"] input[type=text]');
  await page.keyboard.type('/home/a/Mu');
  stub.list.servers = [server('s1', 'Renamed', linked({ folders: [] }))];
  await page.waitForTimeout(2500);
  assert.equal(await page.textContent('.server .name'), 'Home');
  assert.equal(await page.inputValue('[data-sec="s1:bk"] input[type=text]'), '/home/a/Mu');
  await page.click('h1');
  await until(async () => (await page.textContent('.server .name')) === 'Renamed', 4000, 'redraw');
  await ctx.close();
}));

test('update card, check link, beta box; reload on a new version', () => withStub(async stub => {
  stub.list.update = { busy: false, error: '', can: true, beta: false, latest: '2026.12.01-380', latestLabel: '1.0.2 (380)' };
  stub.answers['/api/update'] = b => b.apply ? { error: 'badSig' } : b.check ? { error: '', latest: '' } : { error: 'x' };
  const { ctx, page } = await open(stub);
  await page.waitForSelector('#upd:not([hidden])');
  stub.hold = true;
  assert.equal(await page.textContent('#updText'), 'Version 1.0.2 (380) is available');
  await page.click('#updBtn');
  await until(async () => (await page.textContent('#updErr')) === 'The update info has a bad signature. Not updating');
  assert.equal(await page.isEnabled('#updBtn'), true);
  await page.click('#checkLink');
  await until(async () => (await page.textContent('#checkLink')) === 'You have the latest version');
  await until(async () => (await page.textContent('#checkLink')) === 'Check for updates', 6000, 'check link back');
  await page.click('#beta');
  await until(() => stub.posted('/api/update').length === 3, 3000, 'beta post');
  await until(async () => !(await page.isChecked('#beta')), 3000, 'beta box set back');
  assert.deepEqual(stub.posted('/api/update').map(p => p.body), [{ apply: true }, { check: true }, { beta: true }]);

  await page.evaluate(() => { window.before = 1; });
  stub.list.version = '2026.12.01-380';
  stub.release();
  await until(async () => (await page.evaluate(() => window.before).catch(() => 1)) === undefined, 5000, 'reload');
  await ctx.close();
}));

test('quit replaces the page', () => withStub(async stub => {
  const { ctx, page } = await open(stub, { locale: 'ja' });
  await page.click('#quitLink');
  await until(async () => (await page.textContent('body')).trim() === '接続ヘルパーを終了しました。', 3000, 'bye');
  assert.equal(stub.posted('/api/quit').length, 1);
  await ctx.close();
}));

test('dark appearance', () => withStub(async stub => {
  stub.list.servers = [server('s1', 'Home', linked({ st: { state: 'uploading', done: 5, total: 9, bytes: 5 << 20, totalB: 9 << 20 } }))];
  const { ctx, page } = await open(stub, { dark: true, locale: 'zh-TW' });
  await page.waitForSelector('.server');
  const bg = await page.evaluate(() => getComputedStyle(document.querySelector('.card')).backgroundColor);
  assert.equal(bg, 'rgb(44, 44, 46)');
  await page.click('#addBtn');
  await page.waitForSelector('#qr svg');
  await screenshot(page, 'dark-zh-TW');
  await ctx.close();
}));
