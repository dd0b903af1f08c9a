'use strict';
// Extension panels on the phone page served by the real quillmar, with the
// fixture extension running behind them: choosing a panel, its messages both
// ways, its forwarded calls, strips and where touches go, hiding and showing
// it, the program opening and closing it, and disabling it.

const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { launchBrowser, openPage, phoneContext } = require('./harness');
const { NO_RTC, pictureShown, touch } = require('./phone_util');
const { Quillmar, startX, mouse, poll, tempDir, SPY, WAIT_MS } = require('../program/program');
const { writeExtensions } = require('./fixture_ext');

const w = { x: null, q: null, browser: null, ext: null };

test.before(async () => {
  w.x = await startX('xvfb');
  const configHome = tempDir('cfg');
  w.ext = writeExtensions(configHome);
  w.q = await Quillmar.start(w.x, { configHome });
  w.q.ownsConfig = true;
  w.browser = await launchBrowser();
  await w.q.until(async () => (await w.q.request('GET', '/api/ext')).json.find((e) => e.id === 'fixture').connected, 'the fixture to run');
});
// Every test starts with the phones on the computer's picture.
test.beforeEach(() => w.q.request('POST', '/api/panel-view', { ext: null }));
test.after(async () => {
  if (w.browser) await w.browser.close();
  if (w.q) await w.q.stop();
  if (w.x) await w.x.stop();
});

async function openPhone(t, locale = 'en-US') {
  const ctx = await phoneContext(w.browser, { locale });
  await ctx.addInitScript(NO_RTC);
  await ctx.addInitScript(SPY);
  const page = await openPage(t, ctx, w.q.phoneUrl());
  const id = await poll(() => page.evaluate(() => (window.spy.hub.find((m) => m.type === 'your-id') || {}).id), 'the phone\'s id');
  return { page, id };
}

const SRC = () => `/ext-ui/${w.q.key}/fixture/panel.html`;
const panelFrame = (page) => page.frames().find((f) => f.url().endsWith('/fixture/panel.html'));
const frameState = (page) => page.evaluate(() => {
  const f = document.getElementById('ext-panel');
  const r = f.getBoundingClientRect();
  return { visible: f.classList.contains('visible'), src: f.getAttribute('src'), edge: f.getAttribute('data-edge'),
    width: r.width, height: r.height, overVideo: f.classList.contains('over-video') };
});
const panelShown = (page, shown = true) => page.waitForFunction((s) => {
  const f = document.getElementById('ext-panel');
  return f.classList.contains('visible') === s && (!s || f.contentWindow.got);
}, shown, { timeout: WAIT_MS });
const setPanelView = async (ext) => assert.equal((await w.q.request('POST', '/api/panel-view', { ext })).status, 200);
const inPanel = (page, fn, arg) => panelFrame(page).evaluate(fn, arg);

test('the desktop\'s choice opens the panel on every phone, the late one too; messages and calls go both ways', async (t) => {
  const a = await openPhone(t);
  await pictureShown(a.page);
  await setPanelView('fixture');
  await panelShown(a.page);
  assert.equal((await frameState(a.page)).src, SRC());
  const b = await openPhone(t);
  await panelShown(b.page);

  // To the program, from this phone.
  const from = w.ext.lines().length;
  await inPanel(a.page, () => parent.quillExt.send('fixture', { type: 'foo', a: 1 }));
  const got = await poll(() => w.ext.lines().slice(from).find((l) => l.type === 'ext-message'), 'the message at the program');
  assert.deepEqual([got.from, got.mobileId, got.msg], ['mobile', a.id, { type: 'ext', ext: 'fixture', a: 1 }]);
  // From the program to this phone only; a number arrives as {data}.
  await inPanel(a.page, (to) => parent.quillExt.send('fixture', { cmd: 'send', to, payload: 5 }), a.id);
  await poll(() => inPanel(a.page, () => window.got.length > 1), 'the panel to hear the program');
  assert.deepEqual(await inPanel(a.page, () => window.got), [
    { echo: { type: 'ext', ext: 'fixture', a: 1 }, type: 'ext', ext: 'fixture' }, { data: 5, type: 'ext', ext: 'fixture' },
  ]);
  // The other phone heard nothing: its own echo is the first it gets.
  await inPanel(b.page, () => parent.quillExt.send('fixture', { n: 2 }));
  await poll(() => inPanel(b.page, () => window.got.length > 0), 'the echo on the other phone');
  assert.deepEqual(await inPanel(b.page, () => window.got), [{ echo: { n: 2, type: 'ext', ext: 'fixture' }, type: 'ext', ext: 'fixture' }]);

  const reply = await inPanel(a.page, async () => {
    const r = await parent.quillApi('/api/ext/fixture/things/1', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"x":1}' });
    return { status: r.status, json: await r.json() };
  });
  assert.equal(reply.status, 200);
  assert.deepEqual([reply.json.method, reply.json.path, reply.json.body], ['POST', 'things/1', { x: 1 }]);
  assert.deepEqual(await inPanel(a.page, () => parent.quillPanel.list().filter((p) => p.id === 'fixture')), [{ id: 'fixture', name: 'Fixture (en)' }]);
  const ja = await openPhone(t, 'ja-JP');
  await panelShown(ja.page);
  assert.deepEqual(await inPanel(ja.page, () => parent.quillPanel.list().filter((p) => p.id === 'fixture')), [{ id: 'fixture', name: 'フィクスチャ' }]);
  await setPanelView(null);
  await panelShown(a.page, false);
});

test('strips keep their sizes in bounds and leave the rest to the computer; a full-screen panel keeps the touches', async (t) => {
  const { page } = await openPhone(t);
  await pictureShown(page);
  await setPanelView('fixture');
  await panelShown(page);
  assert.equal((await frameState(page)).overVideo, false, 'the fixture hides the picture by default');
  const finger = await touch(page);
  const tap = async (x, y) => { await finger('touchStart', [[x, y, 1]]); await finger('touchEnd', []); };

  // Away from the centre, where a tap through the panel would land.
  execFileSync('xdotool', ['mousemove', '7', '9'], { env: w.x.env });
  const before = mouse(w.x);
  assert.deepEqual(before, { x: 7, y: 9 });
  await tap(195, 422);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 500)));
  assert.deepEqual(mouse(w.x), before, 'a tap in the panel is the panel\'s');

  for (const [area, want] of [
    [{ edge: 'right', size: 10 }, { edge: 'right', width: 40, height: 844 }],
    [{ edge: 'bottom', size: 5000 }, { edge: 'bottom', width: 390, height: 422 }],
    [{ edge: 'left', size: 'abc' }, { edge: 'left', width: 120, height: 844 }],
  ]) {
    await inPanel(page, (a) => parent.quillPanel.setArea(a), area);
    const s = await frameState(page);
    assert.deepEqual({ edge: s.edge, width: s.width, height: s.height }, want, JSON.stringify(area));
    assert.equal(s.overVideo, true, 'a strip shows the picture');
  }
  await inPanel(page, () => parent.quillPanel.setVideo(false));
  assert.equal((await frameState(page)).overVideo, true, 'setVideo in a strip changes nothing');
  await pictureShown(page);

  // Beside the left strip the computer takes the tap.
  await tap(300, 200);
  await poll(() => { const m = mouse(w.x); return m.x !== before.x || m.y !== before.y; }, 'the X pointer to move');

  await inPanel(page, () => parent.quillPanel.setArea(null));
  assert.deepEqual(await frameState(page).then((s) => [s.edge, s.overVideo, s.width]), [null, false, 390]);
  await setPanelView(null);
  await panelShown(page, false);
});

test('hidden and shown again, the panel stays loaded and gets its strip back; the program opens and closes it', async (t) => {
  const { page, id } = await openPhone(t);
  await pictureShown(page);
  await setPanelView('fixture');
  await panelShown(page);
  const token = await inPanel(page, () => window.token);
  await inPanel(page, () => parent.quillPanel.setArea({ edge: 'bottom', size: 200 }));
  await setPanelView(null);
  await panelShown(page, false);
  await setPanelView('fixture');
  await panelShown(page);
  assert.deepEqual(await inPanel(page, () => [window.token, window.visible]), [token, [false, true]]);
  assert.deepEqual(await frameState(page).then((s) => [s.edge, s.height]), ['bottom', 200]);

  // The program's "ext-panel", asked for by its own page.
  await inPanel(page, (to) => parent.quillExt.send('fixture', { cmd: 'panel', to, open: false }), id);
  await panelShown(page, false);
  await pictureShown(page);
  await page.evaluate((to) => window.quillExt.send('fixture', { cmd: 'panel', to, open: true }), id);
  await panelShown(page);
  assert.equal(await inPanel(page, () => window.token), token, 'no reload');
  await setPanelView(null);
  await panelShown(page, false);
});

test('disabling the extension returns the phone to the picture; enabling it lists its panel again', async (t) => {
  const { page } = await openPhone(t);
  await pictureShown(page);
  await setPanelView('fixture');
  await panelShown(page);
  assert.equal((await w.q.request('POST', '/api/ext/fixture', { enabled: false })).json.ok, true);
  t.after(() => w.q.request('POST', '/api/ext/fixture', { enabled: true }));
  await panelShown(page, false);
  await pictureShown(page);
  assert.deepEqual(await page.evaluate(() => window.quillPanel.list().map((p) => p.id)).then((l) => l.includes('fixture')), false);
  assert.equal((await w.q.request('POST', '/api/ext/fixture', { enabled: true })).json.ok, true);
  await poll(() => page.evaluate(() => window.quillPanel.list().some((p) => p.id === 'fixture')), 'the panel listed again');
  assert.equal((await frameState(page)).visible, false, 'enabling alone opens nothing');
});
