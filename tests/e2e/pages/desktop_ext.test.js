'use strict';
// The desktop page's extension menu, switches and transfer row against the
// fake API: lists that answer out of order, the view falling back home, and
// the transfer buttons on every way a call can end.

const test = require('node:test');
const assert = require('node:assert/strict');
const { FakeServer, launchBrowser, openPage, WAIT_MS } = require('./harness');
const EN = require('../../../public/i18n/en.json');

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

const entry = (id, more) => ({
  id, name: `Ext ${id}`, names: {}, enabled: true, connected: true, panel: null, panelVideo: false,
  settings: 'settings.html', settingsSize: null, unavailable: null, version: '1', ...more,
});

async function openDesktop(t, list) {
  const srv = await new FakeServer().start();
  srv.desktopLang = 'en';
  srv.api['GET /api/ext'] = () => list();
  srv.api['POST /api/ext/a'] = () => ({ ok: true });
  const ctx = await browser.newContext({ viewport: { width: 390, height: 770 }, locale: 'en-US' });
  await ctx.addInitScript(() => { window.sent = []; window.ipc = { postMessage: (s) => window.sent.push(JSON.parse(s)) }; });
  const page = await openPage(t, ctx, srv.url + '/', () => srv.close());
  return { srv, page };
}

const tabs = (page) => page.evaluate(() => [...document.querySelectorAll('#nav-items button')].map((b) => b.dataset.view));
const lists = (srv) => srv.calls.filter((c) => c.path === '/api/ext').length;

test('without extensions: no menu, no section, no window sizes, and one panel view at the first connection', async (t) => {
  const { srv, page } = await openDesktop(t, () => []);
  await srv.call('GET', '/api/ext');
  await srv.call('POST', '/api/panel-view');
  srv.dropSockets();
  await srv.until(() => srv.messages.filter((m) => m.msg.type === 'register-host').length >= 2, 'the page to connect again');
  await srv.until(() => lists(srv) >= 2, 'the list again');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('nav').hidden, document.getElementById('ext-sec').hidden,
    document.body.classList.contains('column'), window.sent]), [true, true, false, []]);
  assert.equal(srv.calls.filter((c) => c.path === '/api/panel-view').length, 1);
});

test('only the newest list is drawn, and a view whose extension went away goes home without its tab', async (t) => {
  let answer = [entry('a', { settingsSize: { width: 800, height: 600 } }), entry('b')];
  let hold = null;
  const { srv, page } = await openDesktop(t, async () => { const l = answer; if (hold) await hold; return l; });
  await page.waitForSelector('#nav-items [data-view="a"]', { timeout: WAIT_MS });
  await page.click('#nav-items [data-view="a"]');
  await srv.until(() => srv.calls.some((c) => c.path === '/api/panel-view' && c.body.ext === null) && true, 'the first panel view');

  // Two switch changes in a row: the first list answers last and still has A.
  let release;
  hold = new Promise((r) => { release = r; });
  const n = lists(srv);
  await page.evaluate(() => { loadNav(); });
  await srv.until(() => lists(srv) > n, 'the slow list');
  hold = null;
  answer = [entry('b')];
  await page.evaluate(() => { loadNav(); });
  await page.waitForFunction(() => !document.querySelector('#nav-items [data-view="a"]'), null, { timeout: WAIT_MS });
  release();
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.deepEqual(await tabs(page), ['home', 'b']);
  assert.deepEqual(await page.evaluate(() => [currentView, document.getElementById('home').hidden, window.sent]),
    ['home', false, [{ type: 'resize', width: 800, height: 681 }, { type: 'resize', width: 390, height: 770 }]]);
});

test('the transfer buttons come back on every path: a dropped request, a reply that is no JSON, an error reply', async (t) => {
  const { srv, page } = await openDesktop(t, () => [entry('a')]);
  const done = (first) => page.waitForFunction((f) => {
    const m = document.getElementById('xfer-msg');
    return !m.hidden && m.textContent.split('\n')[0] === f && !document.getElementById('btn-export').disabled &&
      !document.getElementById('btn-import').disabled;
  }, first, { timeout: WAIT_MS });
  const msg = () => page.evaluate(() => ({ text: document.getElementById('xfer-msg').textContent, err: document.getElementById('xfer-msg').classList.contains('err') }));

  for (const [reply, text] of [
    [{ destroy: true }, 'Could not export'],
    [{ status: 500, text: 'not json' }, 'Could not export'],
    [{ status: 500, json: { ok: false, error: '保存できませんでした' } }, 'Could not export\nCould not save'],
    [{ status: 500, json: { ok: false, error: '<b>raw</b>' } }, 'Could not export\n<b>raw</b>'],
  ]) {
    srv.api['POST /api/settings/export'] = () => reply;
    await page.click('#btn-export');
    await done('Could not export');
    assert.deepEqual(await msg(), { text, err: true }, JSON.stringify(reply));
  }
  srv.api['POST /api/settings/export'] = () => ({ ok: true, name: 'Q.zip', path: '', skipped: [{ id: 'x', name: '', reason: '書き出す設定を読めませんでした' }, { id: 'y', name: 'Y', reason: 'own words' }] });
  await page.click('#btn-export');
  await done('Saved Q.zip in the Downloads folder');
  assert.deepEqual(await msg(), { text: `Saved Q.zip in the Downloads folder\nx: ${EN['書き出す設定を読めませんでした']}\nY: own words`, err: false });

  // An import whose request fails; then one that works while the open view's page has left our origin.
  await page.click('#nav-items [data-view="a"]');
  await page.evaluate((port) => { document.getElementById('ext-view').contentWindow.location.href = `http://localhost:${port}/elsewhere`; }, srv.port);
  await page.waitForFunction(() => { try { return !document.getElementById('ext-view').contentDocument; } catch { return true; } }, null, { timeout: WAIT_MS });
  await page.click('#nav-items [data-view="home"]');
  const choose = async () => {
    const chooser = page.waitForEvent('filechooser', { timeout: WAIT_MS });
    page.once('dialog', (d) => d.accept());
    await page.click('#btn-import');
    await (await chooser).setFiles({ name: 's.zip', mimeType: 'application/zip', buffer: Buffer.from('PK') });
  };
  srv.api['POST /api/settings/import'] = () => ({ destroy: true });
  await choose();
  await done('Could not import');
  srv.api['POST /api/settings/import'] = () => ({ ok: true, skipped: [] });
  const n = lists(srv);
  await choose();
  await done('Imported');
  await srv.until(() => lists(srv) > n, 'the list after the import');
  const imp = srv.calls.filter((c) => c.path === '/api/settings/import').pop();
  assert.deepEqual([imp.type, imp.raw.toString()], ['application/zip', 'PK']);
  // A part that was refused makes the import a failure, with its reason, in the error colour.
  srv.api['POST /api/settings/import'] = () => ({ ok: true, applied: ['a'], skipped: [{ id: 'ferntile', name: 'FERNTILE', reason: 'ファイルが壊れています' }] });
  await choose();
  await done(EN['一部を読み込めませんでした']);
  assert.deepEqual(await msg(), { text: `${EN['一部を読み込めませんでした']}\nFERNTILE: ${EN['ファイルが壊れています']}`, err: true });
  // A refused archive says which part refused it.
  srv.api['POST /api/settings/import'] = () => ({ ok: false, error: 'ファイルが壊れています', skipped: [{ id: 'ferntile', name: 'FERNTILE', reason: 'ファイルが壊れています' }] });
  await choose();
  await done(EN['読み込めませんでした']);
  assert.deepEqual(await msg(), { text: `${EN['読み込めませんでした']}\n${EN['ファイルが壊れています']}\nFERNTILE: ${EN['ファイルが壊れています']}`, err: true });
});

test('quillSave sends the name and bytes and never rejects: a refusal comes translated, a broken reply as the page\'s own text', async (t) => {
  const { srv, page } = await openDesktop(t, () => []);
  await srv.call('GET', '/api/ext');
  srv.api['POST /api/save-download'] = (c) => ({ ok: true, name: c.query.name, path: `/home/u/Downloads/${c.query.name}` });
  assert.deepEqual(await page.evaluate(() => window.quillSave('a b+c.txt', new Uint8Array([1, 2, 3]))),
    { ok: true, name: 'a b+c.txt', path: '/home/u/Downloads/a b+c.txt' });
  const call = srv.calls.filter((c) => c.path === '/api/save-download').pop();
  assert.deepEqual([call.type, [...call.raw]], ['application/octet-stream', [1, 2, 3]]);
  const save = () => page.evaluate(() => window.quillSave(undefined, 'x').then((r) => r, (e) => ({ rejected: String(e) })));
  for (const [reply, error] of [
    [{ status: 413, json: { ok: false, error: 'ファイルが大きすぎます（256MB まで）' } }, EN['ファイルが大きすぎます（256MB まで）']],
    [{ status: 500, json: { ok: false, error: 'a text of its own' } }, 'a text of its own'],
    [{ status: 502, text: 'Bad gateway' }, EN['保存できませんでした']],
    [{ destroy: true }, EN['保存できませんでした']],
  ]) {
    srv.api['POST /api/save-download'] = () => reply;
    assert.deepEqual(await save(), { ok: false, error }, JSON.stringify(reply));
  }
  assert.equal(srv.calls.filter((c) => c.path === '/api/save-download').pop().query.name, '');
});
