'use strict';
// The phone page's input, geometry, cursor, heads-up bar, keep-awake and save
// sheet in Chromium's mobile emulation against the fake hub.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { PAGES_DIR, testPicture, WAIT_MS } = require('./harness');
const { openPhone, useBrowser, NO_RTC, pictureShown, touch, near } = require('./phone_util');

useBrowser();

test('a tap and a drag reach the hub as pointer messages in display coordinates (upright phone, landscape display)', async (t) => {
  const { srv, page } = await openPhone(t, { init: NO_RTC });
  await pictureShown(page);
  assert.ok(await page.evaluate(() => document.getElementById('stream').classList.contains('rotated')));
  const finger = await touch(page);
  let from = srv.messages.length;
  // The picture (2532 x 1170) is turned clockwise and fills the 390 x 844 screen exactly.
  await finger('touchStart', [[300, 200, 1]]);
  await finger('touchEnd', []);
  await srv.until(() => srv.pointers(from).length >= 2, 'the tap');
  const [down, up] = srv.pointers(from);
  assert.equal(down.phase, 'down');
  assert.equal(up.phase, 'up');
  assert.equal(down.pointerType, 'touch');
  assert.ok(down.pressure > 0 && up.pressure === 0, `pressure ${down.pressure} then ${up.pressure}`);
  assert.ok(near(down.x, (200 - 422) / 844 + 0.5) && near(down.y, -(300 - 195) / 390 + 0.5), JSON.stringify(down));
  // Top-left corner of the upright screen is the display's bottom-left corner.
  from = srv.messages.length;
  await finger('touchStart', [[0, 0, 2]]);
  await finger('touchEnd', []);
  await srv.until(() => srv.pointers(from).length >= 2, 'the corner tap');
  assert.deepEqual([srv.pointers(from)[0].x, srv.pointers(from)[0].y], [0, 1]);
  // A drag: down, moves, up at the last place.
  from = srv.messages.length;
  await finger('touchStart', [[100, 100, 3]]);
  for (let i = 1; i <= 10; i++) {
    await finger('touchMove', [[100 + 10 * i, 100 + 30 * i, 3]]);
    await new Promise((r) => setTimeout(r, 12));
  }
  await finger('touchEnd', []);
  await srv.until(() => srv.pointers(from).some((p) => p.phase === 'up'), 'the drag');
  const drag = srv.pointers(from);
  assert.equal(drag[0].phase, 'down');
  assert.equal(drag.at(-1).phase, 'up');
  const moves = drag.filter((p) => p.phase === 'move');
  assert.ok(moves.length >= 5, `${moves.length} moves`);
  for (let i = 1; i < moves.length; i++) assert.ok(moves[i].x > moves[i - 1].x, 'moves go along the display');
  assert.ok(near(drag.at(-1).x, (400 - 422) / 844 + 0.5) && near(drag.at(-1).y, -(200 - 195) / 390 + 0.5), JSON.stringify(drag.at(-1)));
});

test('moves closer than 8 ms to the last sample are dropped, down and up never', async (t) => {
  const { srv, page } = await openPhone(t, { init: NO_RTC });
  await pictureShown(page);
  const from = srv.messages.length;
  const burstMs = await page.evaluate(async () => {
    const ev = (type, x, y) => document.dispatchEvent(new PointerEvent(type, {
      pointerId: 7, pointerType: 'touch', clientX: x, clientY: y, pressure: type === 'pointerup' ? 0 : 0.5, bubbles: true, cancelable: true,
    }));
    const start = performance.now();
    ev('pointerdown', 100, 100);
    for (let i = 0; i < 20; i++) ev('pointermove', 100 + i, 100);  // one task: normally well under 8 ms
    const burst = performance.now() - start;
    await new Promise((r) => setTimeout(r, 30));
    ev('pointermove', 150, 100);
    ev('pointerup', 151, 100);
    return burst;
  });
  await srv.until(() => srv.pointers(from).some((p) => p.phase === 'up'), 'the up');
  const phases = srv.pointers(from).map((p) => p.phase);
  assert.equal(phases[0], 'down');
  assert.deepEqual(phases.slice(-2), ['move', 'up']);
  // Of the burst's 20 moves only those 8 ms apart may pass (none when it took under 8 ms).
  assert.ok(phases.length - 3 <= Math.floor(burstMs / 8), `${phases.length - 3} burst moves sent in ${burstMs} ms`);
});

test('a second finger is ignored and does not end the first stroke', async (t) => {
  const { srv, page } = await openPhone(t, { init: NO_RTC });
  await pictureShown(page);
  await page.evaluate(() => {
    window.downs = new Set();
    document.addEventListener('pointerdown', (e) => window.downs.add(e.pointerId), true);
  });
  const finger = await touch(page);
  const from = srv.messages.length;
  await finger('touchStart', [[100, 100, 1]]);
  await finger('touchStart', [[100, 100, 1], [300, 700, 2]]);
  await new Promise((r) => setTimeout(r, 20));
  await finger('touchMove', [[100, 100, 1], [320, 720, 2]]);
  await finger('touchEnd', [[320, 720, 2]]);  // the second finger lifts
  await new Promise((r) => setTimeout(r, 20));
  await finger('touchMove', [[120, 130, 1]]);
  await finger('touchEnd', []);
  await srv.until(() => srv.pointers(from).some((p) => p.phase === 'up'), 'the up');
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(await page.evaluate(() => window.downs.size), 2, 'both fingers reached the page');
  const got = srv.pointers(from);
  assert.deepEqual(got.map((p) => p.phase), ['down', 'move', 'up']);
  const firstAt = (x, y) => ({ x: (y - 422) / 844 + 0.5, y: -(x - 195) / 390 + 0.5 });
  for (const p of got) {
    assert.ok(p.x < 0.3, `only the first finger's positions: ${JSON.stringify(p)}`);
  }
  assert.ok(near(got[1].x, firstAt(120, 130).x) && near(got[1].y, firstAt(120, 130).y));
});

test('a pointercancel sends "up" for the followed pointer', async (t) => {
  const { srv, page } = await openPhone(t, { init: NO_RTC });
  await pictureShown(page);
  const from = srv.messages.length;
  const finger = await touch(page);
  await finger('touchStart', [[200, 400, 1]]);
  await finger('touchCancel', []);
  await srv.until(() => srv.pointers(from).length >= 2, 'the cancel');
  assert.deepEqual(srv.pointers(from).map((p) => p.phase), ['down', 'up']);
});

test('pen strokes carry pressure, tilt and the pen type', async (t) => {
  const { srv, page } = await openPhone(t, { init: NO_RTC });
  await pictureShown(page);
  const cdp = await page.context().newCDPSession(page);
  const pen = (type, x, y, extra = {}) => cdp.send('Input.dispatchMouseEvent', {
    type, x, y, pointerType: 'pen', button: 'left', buttons: type === 'mouseReleased' ? 0 : 1, clickCount: 1, ...extra,
  });
  const from = srv.messages.length;
  await pen('mousePressed', 150, 300, { force: 0.7, tiltX: 20, tiltY: -15 });
  await new Promise((r) => setTimeout(r, 15));
  await pen('mouseMoved', 160, 320, { force: 0.35, tiltX: 25, tiltY: -10 });
  await pen('mouseReleased', 160, 320, { force: 0 });
  await srv.until(() => srv.pointers(from).some((p) => p.phase === 'up'), 'the pen stroke');
  const got = srv.pointers(from);
  assert.deepEqual(got.map((p) => p.phase), ['down', 'move', 'up']);
  for (const p of got) assert.equal(p.pointerType, 'pen');
  assert.ok(near(got[0].pressure, 0.7, 0.01), `pressure ${got[0].pressure}`);
  assert.equal(got[0].tiltX, 20);
  assert.equal(got[0].tiltY, -15);
  assert.ok(near(got[1].pressure, 0.35, 0.01));
  assert.equal(got[1].tiltX, 25);
  assert.equal(got[2].pressure, 0);
});

test('a portrait display is not turned; a tap maps straight across', async (t) => {
  const { srv, page } = await openPhone(t, {
    init: NO_RTC,
    server: (s) => { s.stream.rotated = true; s.picture = testPicture(1170, 2532); },
  });
  await pictureShown(page);
  assert.equal(await page.evaluate(() => document.getElementById('stream').classList.contains('rotated')), false);
  const from = srv.messages.length;
  const finger = await touch(page);
  await finger('touchStart', [[300, 200, 1]]);
  await finger('touchEnd', []);
  await srv.until(() => srv.pointers(from).length >= 2, 'the tap');
  const down = srv.pointers(from)[0];
  assert.ok(near(down.x, 300 / 390) && near(down.y, 200 / 844), JSON.stringify(down));
});

test('a tap on the black margin lands on the picture edge (landscape phone, 4:3 picture)', async (t) => {
  const { srv, page } = await openPhone(t, {
    init: NO_RTC, viewport: { width: 844, height: 390 },
    server: (s) => { s.picture = testPicture(1024, 768); },
  });
  await pictureShown(page);
  assert.equal(await page.evaluate(() => document.getElementById('stream').classList.contains('rotated')), false);
  const from = srv.messages.length;
  const finger = await touch(page);
  await finger('touchStart', [[5, 195, 1]]);
  await finger('touchEnd', []);
  await srv.until(() => srv.pointers(from).length >= 2, 'the tap');
  const down = srv.pointers(from)[0];
  assert.equal(down.x, 0);
  assert.ok(near(down.y, 0.5));
});

test('the cursor is drawn with its hot spot on the position, turned with the picture and scaled to it', async (t) => {
  const { srv, page } = await openPhone(t, { init: NO_RTC });
  await pictureShown(page);
  srv.toPhones({ type: 'cursor', visible: true, x: 0, y: 0 });
  await page.waitForFunction(() => document.getElementById('cursor').style.display === 'block', null, { timeout: WAIT_MS });
  // Display (0, 0) is the top-right corner of the turned picture; the default arrow is never scaled.
  let m = await page.evaluate(() => getComputedStyle(document.getElementById('cursor')).transform);
  let [a, b, c, d, e, f] = m.match(/matrix\(([^)]+)\)/)[1].split(',').map(Number);
  assert.ok(near(a, 0, 1e-6) && near(b, 1, 1e-6) && near(c, -1, 1e-6) && near(d, 0, 1e-6), m);
  // The hot spot (1, 1) of the arrow lands on (390, 0).
  assert.ok(near(a * 1 + c * 1 + e, 390, 0.01) && near(b * 1 + d * 1 + f, 0, 0.01), m);
  // A shape made for a 2532-pixel-wide display, drawn on the 844-pixel picture: a third of its size.
  srv.toPhones({ type: 'cursor-shape', png: 'data:image/png;base64,' + fs.readFileSync(path.join(PAGES_DIR, '180.png')).toString('base64'), w: 30, h: 60, hotX: 3, hotY: 6, vdW: 2532, vdH: 1170 });
  srv.toPhones({ type: 'cursor', visible: true, x: 0.5, y: 0.5 });
  await page.waitForFunction(() => document.getElementById('cursor').style.width === '10px', null, { timeout: WAIT_MS });
  assert.equal(await page.evaluate(() => document.getElementById('cursor').style.height), '20px');
  srv.toPhones({ type: 'cursor', visible: false });
  await page.waitForFunction(() => document.getElementById('cursor').style.display === 'none', null, { timeout: WAIT_MS });
});

const NO_WAKE_LOCK = () => {
  delete window.RTCPeerConnection;
  Object.defineProperty(Navigator.prototype, 'wakeLock', { get: () => undefined, configurable: true });
};

// Plain http to a phone has no Wake Lock: the first tap starts the silent
// video, and it is a tap like any other.
test('without a wake lock the first tap reaches the computer and starts the silent video', async (t) => {
  const { srv, page } = await openPhone(t, { locale: 'en-US', init: NO_WAKE_LOCK });
  await pictureShown(page);
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'Tap the screen to keep it on while the picture is shown', null, { timeout: WAIT_MS });
  const finger = await touch(page);
  const from = srv.messages.length;
  await finger('touchStart', [[200, 400, 1]]);
  await finger('touchEnd', []);
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'The screen stays on while the picture is shown', null, { timeout: WAIT_MS });
  await srv.until(() => srv.pointers(from).length >= 2, 'the first tap');
  assert.deepEqual(srv.pointers(from).map((p) => p.phase), ['down', 'up']);
});

// The toast and the sheet both sit at the bottom: a toast that comes while
// the sheet is open (the first tap on it starts keep-awake) goes above it.
test('a toast never covers the save sheet\'s buttons', async (t) => {
  const { page } = await openPhone(t, { locale: 'en-US', init: NO_WAKE_LOCK });
  await pictureShown(page);
  await page.waitForFunction(() => document.getElementById('save-sheet').classList.contains('visible'), null, { timeout: WAIT_MS });
  await page.tap('#ss-home');
  await page.waitForFunction(() => document.getElementById('toast').textContent === 'The screen stays on while the picture is shown' &&
    document.getElementById('toast').classList.contains('visible'), null, { timeout: WAIT_MS });
  const rects = await page.evaluate(() => ['toast', 'ss-later', 'ss-text'].map((id) => {
    const r = document.getElementById(id).getBoundingClientRect();
    return { id, top: r.top, bottom: r.bottom, left: r.left, right: r.right };
  }));
  const [toastBox, ...under] = rects;
  for (const r of under) {
    const apart = toastBox.bottom <= r.top || toastBox.top >= r.bottom || toastBox.right <= r.left || toastBox.left >= r.right;
    assert.ok(apart, `the toast ${JSON.stringify(toastBox)} covers ${JSON.stringify(r)}`);
  }
  assert.ok(toastBox.top >= 0, 'the toast stays on screen');
});

// Every character of the bar and the sheet has a font here (a sign that none
// has shows as a box), in each language.
test('the heads-up bar and the save sheet show no character the installed fonts lack', async (t) => {
  const lacking = new Set();
  const known = new Map();
  const hasFont = (cp) => {
    if (!known.has(cp)) known.set(cp, execFileSync('fc-list', [`:charset=${cp.toString(16)}`, 'family'], { encoding: 'utf8' }).trim() !== '');
    return known.get(cp);
  };
  for (const locale of ['ja-JP', 'en-US', 'ko-KR']) {
    const { page } = await openPhone(t, { locale, init: NO_RTC });
    await pictureShown(page);
    const text = await page.evaluate(() => ['hud', 'save-sheet'].map((id) => document.getElementById(id).textContent).join(''));
    for (const ch of text) {
      const cp = ch.codePointAt(0);
      if (cp > 0x7e && !/\s/.test(ch) && !hasFont(cp)) lacking.add(`${locale} U+${cp.toString(16).toUpperCase()} ${ch}`);
    }
  }
  assert.deepEqual([...lacking], []);
});

test('the save sheet opens once by itself, shows the steps and then never opens by itself again', async (t) => {
  const { page } = await openPhone(t, {
    init: NO_RTC, locale: 'en-US',
    userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0 Mobile Safari/537.36',
  });
  await pictureShown(page);
  await page.waitForFunction(() => document.getElementById('save-sheet').classList.contains('visible'), null, { timeout: WAIT_MS });
  await page.tap('#ss-home');
  const text = await page.evaluate(() => document.getElementById('ss-text').innerHTML);
  assert.equal(text, 'In Chrome: <b>⋮</b> at the top right → “<b>Add to Home screen</b>” → “Add”. Next time, open Quillmar from the home screen.');
  assert.equal(await page.evaluate(() => document.getElementById('ss-later').textContent), 'Close');
  assert.equal(await page.evaluate(() => localStorage.getItem('quillmar.saveHint')), 'never');
  await page.tap('#ss-later');
  await page.reload();
  await pictureShown(page);
  await new Promise((r) => setTimeout(r, 4500));
  assert.equal(await page.evaluate(() => document.getElementById('save-sheet').classList.contains('visible')), false);
});

test('the heads-up bar comes with a touch, takes no touches while arming, and goes after 3 s', async (t) => {
  const { page } = await openPhone(t, { init: NO_RTC });
  await pictureShown(page);
  await page.waitForFunction(() => !document.getElementById('hud').classList.contains('visible'), null, { timeout: WAIT_MS });
  const finger = await touch(page);
  await finger('touchStart', [[100, 600, 1]]);
  const held = await page.evaluate(() => {
    const h = document.getElementById('hud');
    return [h.classList.contains('visible'), h.classList.contains('arming'), getComputedStyle(document.getElementById('hud-fs')).pointerEvents];
  });
  assert.deepEqual(held, [true, true, 'none']);
  await new Promise((r) => setTimeout(r, 600));
  assert.ok(await page.evaluate(() => document.getElementById('hud').classList.contains('arming')), 'armed while the finger is down');
  await finger('touchEnd', []);
  await page.waitForFunction(() => !document.getElementById('hud').classList.contains('arming'), null, { timeout: WAIT_MS });
  await page.waitForFunction(() => !document.getElementById('hud').classList.contains('visible'), null, { timeout: WAIT_MS });
});

test('keep-awake holds the wake lock while a stream is open, however still the screen, and once none is, lets go after 15 idle minutes until a touch', async (t) => {
  const { page } = await openPhone(t, {
    init: () => {
      delete window.RTCPeerConnection;
      window.lockLog = [];
      const wl = {
        request: async (kind) => {
          window.lockLog.push('request:' + kind);
          const s = new EventTarget();
          s.release = async () => { window.lockLog.push('release'); };
          return s;
        },
      };
      Object.defineProperty(Navigator.prototype, 'wakeLock', { get: () => wl, configurable: true });
    },
  });
  await page.clock.install();
  await pictureShown(page);
  await page.waitForFunction(() => window.lockLog.join() === 'request:screen', null, { timeout: WAIT_MS });
  // A still desktop sends no new picture and no screen change: the watching phone stays awake.
  await page.clock.fastForward('30:00');
  await page.evaluate(() => updateAwake());  // as the 10 s check does
  assert.deepEqual(await page.evaluate(() => window.lockLog), ['request:screen']);
  // The stream closes while the page stays (as a panel over the picture closes it): 30 idle minutes are past.
  await page.evaluate(() => stopStream());
  await page.clock.fastForward('00:10');
  await page.waitForFunction(() => window.lockLog.at(-1) === 'release', null, { timeout: WAIT_MS });
  const finger = await touch(page);
  await finger('touchStart', [[100, 600, 1]]);
  await finger('touchEnd', []);
  await page.waitForFunction(() => window.lockLog.at(-1) === 'request:screen', null, { timeout: WAIT_MS });
  assert.deepEqual(await page.evaluate(() => window.lockLog), ['request:screen', 'release', 'request:screen']);
});
