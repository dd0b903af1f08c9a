'use strict';
// The desktop page's extension parts served by the real quillmar, with the
// fixture extensions installed: the switch rows, the menu and its settings
// views with the window sizes they ask for and the phones following them,
// quillSave into the Downloads folder, and settings export and import.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { launchBrowser, openPage, phoneContext } = require('./harness');
const { NO_RTC, pictureShown } = require('./phone_util');
const { Quillmar, startX, poll, tempDir, WAIT_MS } = require('../program/program');
const { writeExtensions, MARKUP } = require('./fixture_ext');
const EN = require('../../../public/i18n/en.json');

const w = { x: null, q: null, browser: null, ext: null, downloads: null };

test.before(async () => {
  w.x = await startX('xvfb');
  const configHome = tempDir('cfg');
  w.ext = writeExtensions(configHome);
  w.downloads = path.join(configHome, 'Downloads');
  w.q = await Quillmar.start(w.x, { configHome, env: { QUILLMAR_LANG: 'en', XDG_DOWNLOAD_DIR: w.downloads } });
  w.q.ownsConfig = true;
  w.browser = await launchBrowser();
  await w.q.until(async () => (await extEntry('fixture')).connected, 'the fixture to run');
});
test.after(async () => {
  if (w.browser) await w.browser.close();
  if (w.q) await w.q.stop();
  if (w.x) await w.x.stop();
});

async function extEntry(id) {
  return (await w.q.request('GET', '/api/ext')).json.find((e) => e.id === id);
}

async function setEnabled(id, enabled) {
  assert.equal((await w.q.request('POST', `/api/ext/${id}`, { enabled })).json.ok, true);
}

// The desktop page as the application's window shows it: from 127.0.0.1,
// with a window.ipc that records what the page posts.
async function openDesktop(t) {
  const ctx = await w.browser.newContext({ viewport: { width: 390, height: 770 }, locale: 'en-US' });
  await ctx.addInitScript(() => {
    window.sent = [];
    window.ipc = { postMessage: (s) => window.sent.push(JSON.parse(s)) };
  });
  const page = await openPage(t, ctx, `http://127.0.0.1:${w.q.port}/`);
  await page.waitForSelector('#ext-list [data-ext="fixture"]', { timeout: WAIT_MS });
  return page;
}

async function openPhone(t) {
  const ctx = await phoneContext(w.browser, { locale: 'en-US' });
  await ctx.addInitScript(NO_RTC);
  const page = await openPage(t, ctx, w.q.phoneUrl());
  await pictureShown(page);
  return page;
}

const tabs = (page) => page.evaluate(() => [...document.querySelectorAll('#nav-items button')].map((b) => [b.dataset.view, b.textContent]));
const row = (page, id) => page.evaluate((i) => {
  const r = document.querySelector(`#ext-list [data-ext="${i}"]`);
  const sw = r.querySelector('input');
  return { text: r.textContent, dim: r.classList.contains('dim'), checked: sw.checked, disabled: sw.disabled };
}, id);
const xfer = (page) => page.evaluate(() => {
  const m = document.getElementById('xfer-msg');
  return { lines: m.textContent.split('\n'), err: m.classList.contains('err'), elements: m.children.length,
    busy: document.getElementById('btn-export').disabled || document.getElementById('btn-import').disabled };
});
const xferDone = (page, first) => page.waitForFunction((f) => {
  const m = document.getElementById('xfer-msg');
  return !m.hidden && m.textContent.split('\n')[0] === f && !document.getElementById('btn-import').disabled;
}, first, { timeout: WAIT_MS });
const settingsFrame = (page) => page.frames().find((f) => f.url().endsWith('/fixture/settings.html'));
const panelShown = (page, shown) => page.waitForFunction((s) => document.getElementById('ext-panel').classList.contains('visible') === s,
  shown, { timeout: WAIT_MS });

test('one switch row per extension; the one without a program here is dimmed with its reason; switching follows the program', async (t) => {
  const page = await openDesktop(t);
  const list = (await w.q.request('GET', '/api/ext')).json;
  assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('#ext-list [data-ext]')].map((r) => r.dataset.ext)),
    list.map((e) => e.id));
  assert.deepEqual(await row(page, 'noname'), { text: 'Not available on this OS', dim: true, checked: false, disabled: true });
  assert.deepEqual(await row(page, 'fixture'), { text: 'Fixture (en)', dim: false, checked: true, disabled: false });
  // A name written as markup is those characters, in the row and the tab, and runs nothing.
  assert.equal((await row(page, 'markup')).text, MARKUP);
  assert.ok((await tabs(page)).some(([id, label]) => id === 'markup' && label === MARKUP));
  assert.deepEqual(await page.evaluate(() => [window.pwned, document.querySelectorAll('#ext-list img, #nav-items img').length]), [undefined, 0]);
  assert.deepEqual((await tabs(page))[0], ['home', 'Home']);

  await page.click('#ext-list [data-ext="fixture"] input');
  t.after(() => setEnabled('fixture', true));
  await poll(async () => { const e = await extEntry('fixture'); return !e.enabled && !e.connected; }, 'the fixture to stop');
  await page.waitForFunction(() => !document.querySelector('#nav-items [data-view="fixture"]') &&
    !document.querySelector('#ext-list [data-ext="fixture"] input').checked, null, { timeout: WAIT_MS });
  await page.click('#ext-list [data-ext="fixture"] input');
  await poll(async () => { const e = await extEntry('fixture'); return e.enabled && e.connected; }, 'the fixture to run again');
  await page.waitForSelector('#nav-items [data-view="fixture"]', { timeout: WAIT_MS });
  assert.equal((await row(page, 'fixture')).checked, true);
});

test('the tab opens the settings page at its size and the panel on the phones; home goes back; the page talks as the host', async (t) => {
  const phone = await openPhone(t);
  const page = await openDesktop(t);
  // The size asked for counts the tab rows as they are when the tab is chosen.
  const rows = await page.evaluate(() => document.getElementById('nav-items').offsetHeight);
  await page.click('#nav-items [data-view="fixture"]');
  await page.waitForFunction(() => !document.getElementById('ext-view').hidden && document.getElementById('home').hidden, null, { timeout: WAIT_MS });
  assert.equal(await page.evaluate(() => document.getElementById('ext-view').getAttribute('src')), `/ext-ui/${w.q.key}/fixture/settings.html`);
  assert.ok(rows >= 35, `tab rows ${rows} px high`);
  assert.deepEqual(await page.evaluate(() => window.sent), [{ type: 'resize', width: 800, height: 600 + 46 + rows }]);
  await panelShown(phone, true);
  assert.equal(await phone.evaluate(() => document.getElementById('ext-panel').getAttribute('src')), `/ext-ui/${w.q.key}/fixture/panel.html`);

  await poll(() => settingsFrame(page) && settingsFrame(page).evaluate(() => Array.isArray(window.got)), 'the settings page');
  const from = w.ext.lines().length;
  await settingsFrame(page).evaluate(() => parent.quillExt.send('fixture', { hello: 1 }));
  const got = await poll(() => w.ext.lines().slice(from).find((l) => l.type === 'ext-message'), 'the message at the program');
  assert.deepEqual([got.from, got.msg], ['host', { hello: 1, type: 'ext', ext: 'fixture' }]);
  await poll(() => settingsFrame(page).evaluate(() => window.got.length > 0), 'the echo');
  assert.deepEqual(await settingsFrame(page).evaluate(() => window.got), [{ echo: { hello: 1, type: 'ext', ext: 'fixture' }, type: 'ext', ext: 'fixture' }]);

  await page.click('#nav-items [data-view="home"]');
  await page.waitForFunction(() => !document.getElementById('home').hidden, null, { timeout: WAIT_MS });
  assert.deepEqual((await page.evaluate(() => window.sent)).slice(1), [{ type: 'resize', width: 390, height: 770 }]);
  await panelShown(phone, false);
  await pictureShown(phone);
  // A view without a size asks for nothing.
  await page.click('#nav-items [data-view="markup"]');
  await page.waitForFunction(() => document.getElementById('ext-view').getAttribute('src').endsWith('/markup/settings.html'), null, { timeout: WAIT_MS });
  assert.equal((await page.evaluate(() => window.sent)).length, 2);
});

test('quillSave writes into Downloads under a free name and reports a refused save as its result', async (t) => {
  const page = await openDesktop(t);
  const first = await page.evaluate(() => window.quillSave('notes.ext', 'first text'));
  assert.deepEqual(first, { ok: true, name: 'notes.ext', path: path.join(w.downloads, 'notes.ext') });
  const second = await page.evaluate(() => window.quillSave('notes.ext', [0, 1, 2, 255]));
  assert.deepEqual(second, { ok: true, name: 'notes (2).ext', path: path.join(w.downloads, 'notes (2).ext') });
  assert.equal(fs.readFileSync(first.path, 'utf8'), 'first text');
  assert.deepEqual([...fs.readFileSync(second.path)], [0, 1, 2, 255]);

  fs.writeFileSync(path.join(w.downloads, 'full.ext'), '');
  for (let n = 2; n <= 999; n++) fs.writeFileSync(path.join(w.downloads, `full (${n}).ext`), '');
  const refused = await page.evaluate(() => window.quillSave('full.ext', 'x').then((r) => r, (e) => ({ rejected: String(e) })));
  assert.deepEqual(refused, { ok: false, error: EN['保存できませんでした'] });
});

test('export saves an archive and names the skipped extensions; importing it switches the fixture on again and reloads its page', async (t) => {
  const page = await openDesktop(t);
  await page.click('#btn-export');
  await xferDone(page, EN['「ダウンロード」フォルダに {name} を保存しました'].replace('{name}', 'Quillmar-settings.zip'));
  const archive = path.join(w.downloads, 'Quillmar-settings.zip');
  const shown = await xfer(page);
  assert.equal(shown.err, false);
  assert.equal(shown.busy, false);
  assert.equal(shown.elements, 0, 'lines are text');
  assert.equal(shown.lines[1], EN['保存先: {path}'].replace('{path}', archive));
  const unreadable = EN['書き出す設定を読めませんでした'];
  assert.deepEqual(shown.lines.slice(2).sort(), [`${MARKUP}: ${unreadable}`, `noname: ${unreadable}`].sort());
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  execFileSync('unzip', ['-tq', archive]);

  // The fixture's settings page is open; the fixture is switched off.
  await page.click('#nav-items [data-view="fixture"]');
  await poll(() => settingsFrame(page) && settingsFrame(page).evaluate(() => window.token), 'the settings page');
  const token = await settingsFrame(page).evaluate(() => window.token);
  await page.click('#nav-items [data-view="home"]');
  await setEnabled('fixture', false);
  t.after(() => setEnabled('fixture', true));
  const choose = async (file, accept) => {
    const chooser = page.waitForEvent('filechooser', { timeout: WAIT_MS });
    page.once('dialog', (d) => (accept ? d.accept() : d.dismiss()));
    await page.click('#btn-import');
    await (await chooser).setFiles(file);
  };

  // Declined: nothing is sent, the fixture stays off.
  const dialogs = [];
  page.on('dialog', (d) => dialogs.push(d.message()));
  await choose(archive, false);
  await poll(() => dialogs.length === 1, 'the confirmation');
  await page.evaluate(() => new Promise((r) => setTimeout(r, 500)));
  assert.equal((await extEntry('fixture')).enabled, false);
  assert.equal((await xfer(page)).lines[0], shown.lines[0], 'the export lines stay');

  await choose(archive, true);
  await xferDone(page, EN['読み込みました']);
  const imported = await xfer(page);
  assert.equal(imported.err, false);
  assert.equal(imported.elements, 0);
  await poll(async () => { const e = await extEntry('fixture'); return e.enabled && e.connected; }, 'the fixture on again');
  await poll(() => settingsFrame(page) && settingsFrame(page).evaluate((tk) => window.token !== undefined && window.token !== tk, token).catch(() => false),
    'the settings page to reload');

  // Not an archive: the translated error, in red.
  const bad = path.join(tempDir('bad'), 'not-settings.zip');
  fs.writeFileSync(bad, 'hello, not a zip');
  await choose(bad, true);
  await xferDone(page, EN['読み込めませんでした']);
  assert.deepEqual(await xfer(page), { lines: [EN['読み込めませんでした'], EN['ファイルが壊れています']], err: true, elements: 0, busy: false });
  fs.rmSync(path.dirname(bad), { recursive: true, force: true });
});
