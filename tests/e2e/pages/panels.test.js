'use strict';
// Extension panels on the phone page against the fake hub: which list entries
// become panels, the order of the visible events, lists that answer out of
// order, reloads after an import, panels whose page left our origin, the
// handlers of the extension contract, and keep-awake inside a panel.

const test = require('node:test');
const assert = require('node:assert/strict');
const { TEST_KEY, WAIT_MS } = require('./harness');
const { useBrowser, openPhone, NO_RTC, pictureShown, touch } = require('./phone_util');

useBrowser();

const entry = (id, more) => ({
  id, name: `Panel ${id}`, names: {}, enabled: true, connected: true, panel: 'panel.html', panelVideo: false,
  settings: null, settingsSize: null, unavailable: null, version: '1', ...more,
});

const LIST = [
  entry('a', { names: { ja: 'パネル A', en: 'Panel A (en)' } }),
  entry('b', { panel: 'p/b.html', panelVideo: true }),
  entry('constructor'),
  entry('off', { enabled: false }),
  entry('na', { unavailable: 'この OS には対応していません' }),
  entry('nopanel', { panel: null, settings: 'settings.html' }),
];

// A panel page that writes what it hears into its host page's `panelLog`.
const panelPage = (name) => `<!doctype html><body style="background:transparent"><script>
parent.panelLog = parent.panelLog || [];
parent.panelLog.push([${JSON.stringify(name)}, "load"]);
addEventListener("quillpanel-visible", (e) => parent.panelLog.push([${JSON.stringify(name)}, e.detail.visible]));
</script></body>`;

function withPanels(srv, list = LIST) {
  srv.api['GET /api/ext'] = () => list;
  for (const e of list) if (e.panel) srv.extPages[`${encodeURIComponent(e.id)}/${e.panel}`] = panelPage(e.id);
}

const frameState = (page) => page.evaluate(() => {
  const f = document.getElementById('ext-panel');
  return {
    visible: f.classList.contains('visible'), src: f.getAttribute('src'), edge: f.getAttribute('data-edge'),
    size: f.style.getPropertyValue('--edge-size'), overVideo: f.classList.contains('over-video'),
  };
});
const log = (page) => page.evaluate(() => window.panelLog || []);
const logged = (page, n) => page.waitForFunction((k) => (window.panelLog || []).length >= k, n, { timeout: WAIT_MS });
const loads = (srv, id) => srv.extLoads.filter((p) => p.startsWith(`${id}/`)).length;

test('a panel named before the first list opens once the list arrives; only enabled, available panels count', async (t) => {
  let release;
  const held = new Promise((r) => { release = r; });
  const { srv, page } = await openPhone(t, {
    init: NO_RTC,
    server: (s) => {
      withPanels(s);
      s.panelView = 'b';
      s.api['GET /api/ext'] = async () => { await held; return LIST; };
    },
  });
  await srv.message('register-mobile');
  await srv.call('GET', '/api/ext');
  assert.equal((await frameState(page)).visible, false, 'nothing to open before the list');
  release();
  await page.waitForFunction(() => document.getElementById('ext-panel').classList.contains('visible'), null, { timeout: WAIT_MS });
  assert.equal((await frameState(page)).src, `/ext-ui/${TEST_KEY}/b/p/b.html`);
  assert.deepEqual(await page.evaluate(() => window.quillPanel.list()),
    [{ id: 'a', name: 'パネル A' }, { id: 'b', name: 'Panel b' }, { id: 'constructor', name: 'Panel constructor' }]);
  // Names that are no panel here are ignored, by the desktop's choice, the program and the panel alike.
  const lists = srv.calls.filter((c) => c.path === '/api/ext').length;
  for (const id of ['off', 'na', 'nopanel', 'zzz']) srv.toPhones({ type: 'panel-view', ext: id });
  await srv.until(() => srv.calls.filter((c) => c.path === '/api/ext').length >= lists + 4, 'a list per unknown name');
  srv.toPhones({ type: 'ext-panel', ext: 'off', open: true });
  srv.toPhones({ type: 'ext-panel', ext: 'a', open: false });  // not the one on screen
  await page.evaluate(() => window.quillPanel.open('na'));
  // Messages on one socket come in order: once this one is handled, all of the above were.
  await page.evaluate(() => { window.pinged = false; window.quillExt.on('t', () => { window.pinged = true; }); });
  srv.toPhones({ type: 'ext', ext: 't' });
  await page.waitForFunction(() => window.pinged, null, { timeout: WAIT_MS });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  assert.equal((await frameState(page)).src, `/ext-ui/${TEST_KEY}/b/p/b.html`);
  assert.equal((await frameState(page)).visible, true);
});

test('switching panels: the one left gets visible false first, a loaded one is shown again without a reload and with its strip', async (t) => {
  const { srv, page } = await openPhone(t, { init: NO_RTC, server: (s) => withPanels(s) });
  await srv.message('register-mobile');
  srv.toPhones({ type: 'panel-view', ext: 'a' });
  await logged(page, 1);
  await page.evaluate(() => document.getElementById('ext-panel').contentWindow.parent.quillPanel.setArea({ edge: 'left', size: 80 }));
  srv.toPhones({ type: 'panel-view', ext: 'b' });
  await logged(page, 3);
  srv.toPhones({ type: 'panel-view', ext: 'a' });
  await logged(page, 5);
  assert.deepEqual(await log(page), [['a', 'load'], ['a', false], ['b', 'load'], ['b', false], ['a', 'load']]);
  assert.equal(loads(srv, 'a'), 2, 'the frame holds one page: back to A loads it again');
  assert.equal((await frameState(page)).edge, null, 'a page loaded anew starts full screen');

  await page.evaluate(() => window.quillPanel.setArea({ edge: 'bottom', size: 100 }));
  srv.toPhones({ type: 'panel-view', ext: null });
  await logged(page, 6);
  assert.deepEqual((await frameState(page)).visible, false);
  srv.toPhones({ type: 'panel-view', ext: 'a' });
  await logged(page, 7);
  assert.deepEqual((await log(page)).slice(5), [['a', false], ['a', true]]);
  assert.equal(loads(srv, 'a'), 2, 'shown again without a reload');
  assert.deepEqual(await frameState(page), {
    visible: true, src: `/ext-ui/${TEST_KEY}/a/panel.html`, edge: 'bottom', size: '100px', overVideo: true,
  });
  // The panel already on screen chosen again hears nothing.
  srv.toPhones({ type: 'panel-view', ext: 'a' });
  srv.toPhones({ type: 'ext-panel', ext: 'a', open: false });
  await page.waitForFunction(() => !document.getElementById('ext-panel').classList.contains('visible'), null, { timeout: WAIT_MS });
  assert.deepEqual((await log(page)).slice(7), [['a', false]]);
});

test('only the newest list is drawn: an older answer arriving last never brings a panel back', async (t) => {
  const { srv, page } = await openPhone(t, { init: NO_RTC, server: (s) => withPanels(s) });
  await srv.message('register-mobile');
  srv.toPhones({ type: 'panel-view', ext: 'a' });
  await logged(page, 1);
  // Two imports in a row: the first list is slow and still names A, the second is without it.
  let release;
  const held = new Promise((r) => { release = r; });
  let n = 0;
  srv.api['GET /api/ext'] = async () => {
    n += 1;
    if (n === 1) { await held; return LIST; }
    return LIST.filter((e) => e.id !== 'a');
  };
  srv.toPhones({ type: 'ext-changed', reload: [] });
  await srv.until(() => n === 1, 'the first list call');
  srv.toPhones({ type: 'ext-changed', reload: [] });
  await page.waitForFunction(() => !document.getElementById('ext-panel').classList.contains('visible'), null, { timeout: WAIT_MS });
  release();
  await srv.until(() => srv.calls.filter((c) => c.path === '/api/ext').length >= 3, 'both calls');
  await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  assert.deepEqual((await page.evaluate(() => window.quillPanel.list())).map((p) => p.id), ['b', 'constructor']);
  assert.equal((await frameState(page)).visible, false);
  // A choice waiting for its list loses to a later one.
  n = 0;
  let release2;
  const held2 = new Promise((r) => { release2 = r; });
  srv.api['GET /api/ext'] = async () => { await held2; return LIST; };
  srv.toPhones({ type: 'panel-view', ext: 'a' });
  await srv.until(() => srv.calls.filter((c) => c.path === '/api/ext').length >= 4, 'the list for A');
  srv.toPhones({ type: 'ext-panel', ext: 'b', open: true });
  await logged(page, 3);  // b loaded
  release2();
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.equal((await frameState(page)).src, `/ext-ui/${TEST_KEY}/b/p/b.html`);
});

test('"ext-changed" reloads the panel of a listed extension only, and a panel that left our origin breaks nothing', async (t) => {
  const { srv, page } = await openPhone(t, { init: NO_RTC, server: (s) => withPanels(s) });
  await srv.message('register-mobile');
  await pictureShown(page);
  srv.toPhones({ type: 'panel-view', ext: 'a' });
  await logged(page, 1);
  let lists = srv.calls.filter((c) => c.path === '/api/ext').length;
  srv.toPhones({ type: 'ext-changed', reload: ['b', 'constructor', 5] });
  await srv.until(() => srv.calls.filter((c) => c.path === '/api/ext').length > lists, 'the list again');
  srv.toPhones({ type: 'ext-changed', reload: ['a'] });
  await logged(page, 2);
  assert.deepEqual(await log(page), [['a', 'load'], ['a', 'load']]);

  // The panel goes to another origin: reaching into it fails, quietly.
  await page.evaluate((port) => { document.getElementById('ext-panel').contentWindow.location.href = `http://localhost:${port}/elsewhere`; }, srv.port);
  await page.waitForFunction(() => { try { return !document.getElementById('ext-panel').contentDocument; } catch { return true; } }, null, { timeout: WAIT_MS });
  lists = srv.calls.filter((c) => c.path === '/api/ext').length;
  srv.toPhones({ type: 'ext-changed', reload: ['a'] });
  await srv.until(() => srv.calls.filter((c) => c.path === '/api/ext').length > lists, 'the list after the import');
  srv.toPhones({ type: 'panel-view', ext: null });
  await page.waitForFunction(() => !document.getElementById('ext-panel').classList.contains('visible'), null, { timeout: WAIT_MS });
  assert.ok(await page.evaluate(() => document.getElementById('stream').classList.contains('visible')), 'the picture is back');
  srv.toPhones({ type: 'panel-view', ext: 'b' });
  await page.waitForFunction(() => (window.panelLog || []).some((e) => e[0] === 'b'), null, { timeout: WAIT_MS });
});

test('handlers are kept per id without a prototype: "constructor" is an id, and a message without a text id is ignored', async (t) => {
  const { srv, page } = await openPhone(t, { init: NO_RTC });
  await srv.message('register-mobile');
  await page.evaluate(() => {
    window.got = [];
    for (const id of ['constructor', '__proto__', 'hasOwnProperty']) window.quillExt.on(id, (m) => window.got.push([id, m.n]));
  });
  for (const ext of [5, null, { a: 1 }, 'toString', 'constructor', '__proto__', 'hasOwnProperty']) srv.toPhones({ type: 'ext', ext, n: 1 });
  srv.toPhones({ type: 'ext', n: 2 });
  srv.toPhones({ type: 'ext', ext: 'hasOwnProperty', n: 3 });
  await page.waitForFunction(() => window.got.length >= 4, null, { timeout: WAIT_MS });
  assert.deepEqual(await page.evaluate(() => window.got), [['constructor', 1], ['__proto__', 1], ['hasOwnProperty', 1], ['hasOwnProperty', 3]]);
});

test('a tap inside a panel counts for keep-awake and starts the silent video', async (t) => {
  const { srv, page } = await openPhone(t, {
    locale: 'en-US',
    init: () => {
      delete window.RTCPeerConnection;
      Object.defineProperty(Navigator.prototype, 'wakeLock', { get: () => undefined, configurable: true });
    },
    server: (s) => withPanels(s),
  });
  await pictureShown(page);
  srv.toPhones({ type: 'panel-view', ext: 'b' });
  await logged(page, 1);
  const from = srv.messages.length;
  const finger = await touch(page);
  await finger('touchStart', [[200, 400, 1]]);
  await finger('touchEnd', []);
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'The screen stays on while the picture is shown', null, { timeout: WAIT_MS });
  assert.equal(srv.pointers(from).length, 0, 'the panel\'s touches are its own');
});

test('back on the picture, the heads-up bar lists the panels and a tap opens one again', async (t) => {
  const { srv, page } = await openPhone(t, { init: NO_RTC, server: (s) => withPanels(s) });
  await pictureShown(page);
  srv.toPhones({ type: 'panel-view', ext: 'a' });
  await logged(page, 1);
  await page.evaluate(() => window.quillPanel.close());  // the panel's own "back to the screen"
  assert.equal((await frameState(page)).visible, false);
  const finger = await touch(page);
  await finger('touchStart', [[100, 600, 1]]);
  await finger('touchEnd', []);
  await page.waitForFunction(() => !document.getElementById('hud').classList.contains('arming'), null, { timeout: WAIT_MS });
  const listed = await page.locator('#hud-panels button').evaluateAll((bs) => bs.map((b) => [b.dataset.ext, b.textContent]));
  assert.deepEqual(listed, [['a', 'パネル A'], ['b', 'Panel b'], ['constructor', 'Panel constructor']]);
  await page.tap('#hud-panels button[data-ext="a"]');
  await logged(page, 3);
  assert.deepEqual((await log(page)).slice(1), [['a', false], ['a', true]]);
  assert.equal((await frameState(page)).visible, true);
});
