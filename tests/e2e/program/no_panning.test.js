'use strict';
// A grown screen the pointer cannot enter (Xvfb has no panning, as Xwayland
// has none): the real program says so on the phone and on the desktop page,
// however late the page opens, instead of taps that silently press nothing.

const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, openPage, phoneContext } = require('../pages/harness');
const { NO_RTC, pictureShown } = require('../pages/phone_util');
const { Quillmar, startX, SPY, WAIT_MS } = require('./program');
const { execFileSync } = require('node:child_process');

const w = { x: null, q: null, browser: null };

test.before(async () => {
  w.x = await startX('xvfb', { size: '5120x2880' });
  // Its one output a laptop's panel at 1920x1080, on a framebuffer that may grow.
  for (const args of [
    ['--newmode', 'panel1920x1080', '148.5', '1920', '2008', '2052', '2200', '1080', '1084', '1089', '1125', '+hsync', '+vsync'],
    ['--addmode', 'screen', 'panel1920x1080'],
    ['--output', 'screen', '--mode', 'panel1920x1080', '--fb', '1920x1080'],
  ]) execFileSync('xrandr', args, { env: w.x.env, timeout: 5000 });
  w.q = await Quillmar.start(w.x);
  w.browser = await launchBrowser();
});

test.after(async () => {
  if (w.browser) await w.browser.close();
  if (w.q) await w.q.stop();
  if (w.x) await w.x.stop();
});

const PHONE_WORD = 'タッチとペンはこのディスプレイに届きません';

test('the phone and the desktop page say that touch and pen cannot reach the grown screen', async (t) => {
  const phoneCtx = await phoneContext(w.browser);
  t.after(() => phoneCtx.close());
  await phoneCtx.addInitScript(NO_RTC);
  await phoneCtx.addInitScript(SPY);
  const phone = await phoneCtx.newPage();
  await phone.goto(w.q.phoneUrl());
  await pictureShown(phone);
  const status = (await w.q.request('GET', '/api/vd/status')).json;
  assert.equal(status.method, 'grown-screen', JSON.stringify(status));
  const shown = (await w.q.request('GET', '/api/displays')).json.find((d) => d.isVirtual);
  assert.equal(shown && shown.x, 1920, JSON.stringify(shown));
  await phone.waitForFunction((word) => {
    const toast = document.getElementById('toast');
    return toast.classList.contains('visible') && toast.textContent.includes(word);
  }, PHONE_WORD, { timeout: WAIT_MS });
  assert.deepEqual(await phone.evaluate(() => window.spy.hub.filter((m) => m.type === 'pointer-reach')),
    [{ type: 'pointer-reach', reaches: false, reason: 'no-panning' }]);

  // The desktop page (the window's, say) opened once the display is up.
  const ctx = await w.browser.newContext({ viewport: { width: 390, height: 770 }, locale: 'ja-JP' });
  const desk = await openPage(t, ctx, `http://localhost:${w.q.port}/`);
  await desk.waitForFunction(() => !document.getElementById('reach-warn').hidden &&
    !document.getElementById('reach-warn-panning').hidden && document.getElementById('reach-warn-input').hidden,
  null, { timeout: WAIT_MS });
  assert.equal(w.q.log.split('タッチとペンはこの仮想ディスプレイに届きません').length - 1, 1, w.q.log.slice(-3000));
});
