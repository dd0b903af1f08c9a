'use strict';
// quillpad's pages inside the real phone and desktop pages of the real
// quillmar, in Chromium: presses, turns and strokes on the panel reach the X
// display through the real quillpad, hiding the panel lets go of a held key,
// and the settings page saves and shows a layer on the phone.

const assert = require('node:assert/strict');
const test = require('node:test');
const { execFileSync } = require('node:child_process');
const { Quillmar, startX } = require('../program/program');
const { launchBrowser, openPage, phoneContext } = require('../pages/harness');
const { XWatch } = require('./watch');

const w = { x: null, q: null, browser: null };
let watch;

const CONFIG = {
  profiles: [{
    id: 'p1', name: 'Paint',
    layers: [
      {
        id: 'l1', name: 'Tools', columns: 2,
        controls: [
          { type: 'button', key: 'shift', label: 'Shift', mode: 'hold', action: { kind: 'key', keys: 'shift' } },
          { type: 'button', key: 'x', label: 'X', mode: 'tap', action: { kind: 'key', keys: 'x' } },
          { type: 'dial', key: 'zoom', label: 'Zoom', cw: { kind: 'key', keys: 'Up' }, ccw: { kind: 'key', keys: 'Down' } },
          { type: 'pad', key: 'pad', label: 'Pad', speed: 1 },
        ],
      },
      { id: 'l2', name: 'Second', controls: [{ type: 'button', key: 'esc', label: 'Esc', action: { kind: 'key', keys: 'Esc' } }] },
    ],
  }],
};

// The phone page with quillpad's panel on screen, as the desktop's choice
// puts it there.
async function openPhone(t) {
  const ctx = await phoneContext(w.browser, { locale: 'en-US' });
  const page = await openPage(t, ctx, w.q.phoneUrl());
  const r = await w.q.request('POST', '/api/panel-view', { ext: 'quillpad' });
  assert.equal(r.status, 200, r.body);
  await page.waitForFunction(() => document.getElementById('ext-panel').classList.contains('visible'), null, { timeout: 15000 });
  const frame = await (await page.waitForSelector('#ext-panel')).contentFrame();
  await frame.waitForLoadState('load');
  return { page, frame };
}

// The desktop page from this machine, with quillpad's settings view chosen
// from its menu.
async function openDesktop(t) {
  const ctx = await w.browser.newContext({ viewport: { width: 1040, height: 760 }, locale: 'en-US' });
  const page = await openPage(t, ctx, `http://127.0.0.1:${w.q.port}/`);
  await page.click('#nav-items [data-view="quillpad"]');
  const frame = await (await page.waitForSelector('#ext-view:not([hidden])')).contentFrame();
  await frame.waitForLoadState('load');
  return { page, frame };
}

async function center(frame, selector) {
  const box = await frame.locator(selector).boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2, box };
}

test.before(async () => {
  w.x = await startX('xvfb');
  w.q = await Quillmar.start(w.x);
  w.browser = await launchBrowser();
  execFileSync('xset', ['r', 'off'], { env: w.x.env });
  watch = await XWatch.start(w.x);
  const r = await w.q.request('POST', '/api/ext/quillpad', { enabled: true });
  assert.equal(r.json.ok, true, r.body);
  await w.q.until(async () => (await w.q.request('GET', '/api/ext')).json.find((e) => e.id === 'quillpad').connected, 'quillpad to run');
  assert.equal((await w.q.request('PUT', '/api/ext/quillpad/config', CONFIG)).status, 200);
});
test.after(async () => {
  if (watch) watch.stop();
  if (w.browser) await w.browser.close();
  if (w.q) await w.q.stop();
  if (w.x) await w.x.stop();
});

test('the panel holds, taps, turns and strokes through the real quillpad', async (t) => {
  const { page, frame } = await openPhone(t);
  await frame.locator('.control[data-key="shift"]').waitFor();
  watch.take();

  const shift = await center(frame, '.control[data-key="shift"]');
  await page.mouse.move(shift.x, shift.y);
  await page.mouse.down();
  await watch.downBecomes(['Shift_L']);
  await page.mouse.up();
  await watch.downBecomes([]);

  const x = await center(frame, '.control[data-key="x"]');
  await page.mouse.click(x.x, x.y);
  await watch.until((ev) => ev.some((e) => e.event === 'KeyUp' && e.keysym === 'x'), 'x typed');

  const dial = await center(frame, '.control[data-key="zoom"]');
  const r = Math.min(dial.box.width, dial.box.height) * 0.35;
  const at = (deg) => [dial.x + r * Math.cos((deg * Math.PI) / 180), dial.y + r * Math.sin((deg * Math.PI) / 180)];
  await page.mouse.move(...at(0));
  await page.mouse.down();
  for (let d = 4; d <= 52; d += 4) await page.mouse.move(...at(d));  // 3.5 steps of 15°
  await page.mouse.up();
  await watch.until((ev) => ev.filter((e) => e.event === 'KeyDown' && e.keysym === 'Up').length === 3, 'three steps up');

  const before = await watch.ask('pointer');
  const c = await center(frame, '.control[data-key="pad"]');
  const pad = { x: Math.round(c.x), y: Math.round(c.y) };  // whole pixels: the strokes add up exactly
  await page.mouse.move(pad.x, pad.y);
  await page.mouse.down();
  for (let i = 1; i <= 10; i++) await page.mouse.move(pad.x + i * 3, pad.y + i);
  await page.mouse.up();
  const end = Date.now() + 15000;
  let now = before;
  while (!(now[0] === before[0] + 30 && now[1] === before[1] + 10) && Date.now() < end) {
    await new Promise((res) => setTimeout(res, 20));
    now = await watch.ask('pointer');
  }
  assert.deepEqual(now, [before[0] + 30, before[1] + 10]);

  // A hold that the page loses: hiding the panel lets go of it.
  await page.mouse.move(shift.x, shift.y);
  await page.mouse.down();
  await watch.downBecomes(['Shift_L']);
  assert.equal((await w.q.request('POST', '/api/panel-view', { ext: null })).status, 200);
  await watch.downBecomes([]);
  await page.mouse.up();
});

test('the settings page saves through the program and shows a layer on the phone', async (t) => {
  const phone = await openPhone(t);
  await phone.frame.locator('.control[data-key="shift"]').waitFor();
  const desk = await openDesktop(t);
  await desk.frame.locator('.card[data-key="x"]').waitFor();

  await desk.frame.locator('.card[data-key="x"] input.keys').fill('y');
  await desk.frame.locator('#btn-save').click();
  // Exactly: a text locator matches any case and part, "Unsaved changes" too.
  await desk.frame.locator('#status', { hasText: /^Saved$/ }).waitFor();
  const saved = (await w.q.request('GET', '/api/ext/quillpad/config')).json;
  assert.equal(saved.profiles[0].layers[0].controls[1].action.keys, 'y');

  await desk.frame.locator('#layer-pick').selectOption({ label: 'Second' });
  await desk.frame.locator('#btn-view').click();
  await phone.frame.locator('#title', { hasText: 'Paint / Second' }).waitFor();
  assert.deepEqual(await phone.frame.locator('.control').evaluateAll((els) => els.map((e) => e.dataset.key)), ['esc']);

  const esc = await center(phone.frame, '.control[data-key="esc"]');
  watch.take();
  await phone.page.mouse.click(esc.x, esc.y);
  await watch.until((ev) => ev.some((e) => e.event === 'KeyDown' && e.keysym === 'Escape'), 'Escape');
});

test('a chord naming a key that does not exist is refused, and the page says why', async (t) => {
  const before = (await w.q.request('GET', '/api/ext/quillpad/config')).json;
  const desk = await openDesktop(t);
  await desk.frame.locator('.card[data-key="x"] input.keys').fill('cmd+NoSuchKey');
  await desk.frame.locator('#btn-save').click();
  await desk.frame.locator('#status.error', { hasText: 'Unknown key: NoSuchKey' }).waitFor();
  assert.deepEqual((await w.q.request('GET', '/api/ext/quillpad/config')).json, before);
});

// One character missing from a layout made by hand: the settings page says
// the file could not be read and where it will be kept, and the first save
// keeps it whole as config.json.broken (0600) before writing the new one.
test('a configuration quillpad cannot read is told and kept by the first save', async (t) => {
  const fs = require('node:fs');
  const path = require('node:path');
  const dir = path.join(w.q.configHome, 'Quillmar', 'extensions', 'quillpad');
  const file = path.join(dir, 'config.json');
  const enable = async (on) => {
    assert.equal((await w.q.request('POST', '/api/ext/quillpad', { enabled: on })).json.ok, true);
    await w.q.until(async () => (await w.q.request('GET', '/api/ext')).json.find((e) => e.id === 'quillpad').connected === on,
      `quillpad to ${on ? 'run' : 'stop'}`);
  };
  await enable(false);
  const text = JSON.stringify(CONFIG, null, 2);
  const comma = text.lastIndexOf(',', text.indexOf('"layers"'));
  const broken = text.slice(0, comma) + text.slice(comma + 1);  // one comma gone
  fs.writeFileSync(file, broken);
  await enable(true);
  t.after(async () => {
    assert.equal((await w.q.request('PUT', '/api/ext/quillpad/config', CONFIG)).status, 200);
  });

  const desk = await openDesktop(t);
  const note = desk.frame.locator('#unreadable');
  await note.waitFor();
  const said = await note.textContent();
  assert.ok(said.includes(`${file} could not be read`), said);
  assert.ok(said.includes(`${file}.broken`), said);
  assert.equal(fs.readFileSync(file, 'utf8'), broken);

  await desk.frame.locator('#btn-save').click();
  await desk.frame.locator('#status', { hasText: `kept in ${file}.broken` }).waitFor();
  assert.ok(await note.isHidden());
  assert.equal(fs.readFileSync(`${file}.broken`, 'utf8'), broken);
  assert.equal(fs.statSync(`${file}.broken`).mode & 0o777, 0o600);
  assert.ok(Array.isArray(JSON.parse(fs.readFileSync(file, 'utf8')).profiles));
});
