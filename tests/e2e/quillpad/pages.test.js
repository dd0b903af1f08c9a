'use strict';
// quillpad's phone panel and desktop settings page in Chromium, in a stand-in
// host page: what they send for presses, turns and strokes, how they follow
// the program's payloads, and what they save.

const assert = require('node:assert/strict');
const test = require('node:test');
const { launchBrowser, phoneContext } = require('../pages/harness');
const { Host, openExtPage, deliver, sentWhen } = require('./host');

const CONFIG = {
  profiles: [{
    id: 'p1', name: 'Paint',
    layers: [
      {
        id: 'l1', name: 'Tools', columns: 3,
        controls: [
          { type: 'button', key: 'undo', label: 'Undo', mode: 'tap', action: { kind: 'key', keys: 'cmd+z' } },
          { type: 'button', key: 'shift', label: '<b>Shift</b>', mode: 'hold', action: { kind: 'key', keys: 'shift' } },
          { type: 'button', key: 'pen', label: 'Pen', mode: 'toggle', action: { kind: 'key', keys: 'p' } },
          { type: 'dial', key: 'zoom', label: 'Zoom', w: 3, h: 2, cw: { kind: 'key', keys: 'cmd++' }, ccw: { kind: 'key', keys: 'cmd+-' } },
          { type: 'pad', key: 'mouse', label: 'Pad', w: 3, h: 2, speed: 1 },
        ],
      },
      { id: 'l2', name: 'Other', controls: [{ type: 'button', key: 'esc', label: 'Esc', action: { kind: 'key', keys: 'Esc' } }] },
    ],
  }],
};

let browser;
let host;
test.before(async () => {
  browser = await launchBrowser();
  host = await new Host().start();
});
test.after(async () => {
  await browser.close();
  await host.close();
});

function kinds(list, kind) {
  return list.filter((m) => m.kind === kind);
}

async function center(frame, selector) {
  const box = await frame.locator(selector).boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2, box };
}

async function openPanel(t) {
  host.config = structuredClone(CONFIG);
  const opened = await openExtPage(t, await phoneContext(browser), host, { page: 'panel' });
  await opened.frame.locator('.control[data-key="undo"]').waitFor();
  await opened.page.evaluate(() => { window.sent.length = 0; });
  return opened;
}

test('the panel shows the layer as text and sends presses with their mode and action', async (t) => {
  const { page, frame } = await openPanel(t);
  assert.equal(await frame.locator('#title').textContent(), 'Paint / Tools');
  assert.equal(await frame.locator('.control[data-key="shift"] .label').textContent(), '<b>Shift</b>');
  assert.equal(await frame.locator('.control b').count(), 0);

  const undo = await center(frame, '.control[data-key="undo"]');
  await page.mouse.move(undo.x, undo.y);
  await page.mouse.down();
  await page.mouse.up();
  const shift = await center(frame, '.control[data-key="shift"]');
  await page.mouse.move(shift.x, shift.y);
  await page.mouse.down();
  await sentWhen(page, (l) => l.length === 3, 'the hold press');
  assert.ok(await frame.locator('.control[data-key="shift"].pressed').count());
  await page.mouse.up();
  const sent = await sentWhen(page, (l) => l.length === 4, 'the hold release');
  assert.deepEqual(sent.map((m) => [m.kind, m.key, m.phase, m.mode]), [
    ['button', 'undo', 'down', 'tap'], ['button', 'undo', 'up', 'tap'],
    ['button', 'shift', 'down', 'hold'], ['button', 'shift', 'up', 'hold'],
  ]);
  assert.deepEqual(sent[0].action, { kind: 'key', keys: 'cmd+z' });
  assert.ok(sent.every((m) => m.type === 'ext' && m.ext === 'quillpad'));
});

test('toggle states follow the program, and a new layer or configuration redraws', async (t) => {
  const { page, frame } = await openPanel(t);
  const pen = '.control[data-key="pen"]';
  await deliver(page, { kind: 'toggle', key: 'pen', on: true });
  assert.equal(await frame.locator(`${pen}.on`).count(), 1);
  await deliver(page, { kind: 'toggle-reset' });
  assert.equal(await frame.locator(`${pen}.on`).count(), 0);

  await deliver(page, { kind: 'view', profile: 'p1', layer: 'l2' });
  assert.equal(await frame.locator('#title').textContent(), 'Paint / Other');
  assert.deepEqual(await frame.locator('.control').evaluateAll((els) => els.map((e) => e.dataset.key)), ['esc']);

  await deliver(page, { kind: 'config', config: { profiles: [{ id: 'x', name: 'New', layers: [{ id: 'y', name: 'Only', controls: [] }] }] } });
  assert.equal(await frame.locator('#title').textContent(), 'New / Only');
  assert.equal(await frame.locator('#empty').textContent(), 'This layer is empty');
});

test('turning the dial sends steps clockwise and back, one message a frame', async (t) => {
  const { page, frame } = await openPanel(t);
  const { x, y, box } = await center(frame, '.control[data-key="zoom"]');
  const r = Math.min(box.width, box.height) * 0.35;
  const at = (deg) => [x + r * Math.cos((deg * Math.PI) / 180), y + r * Math.sin((deg * Math.PI) / 180)];
  await page.mouse.move(...at(0));
  await page.mouse.down();
  for (let d = 5; d <= 95; d += 5) await page.mouse.move(...at(d));  // 6.3 steps; y grows downwards: clockwise
  let sent = await sentWhen(page, (l) => kinds(l, 'dial').reduce((s, m) => s + m.steps, 0) === 6, 'six steps');
  for (let d = 90; d >= -5; d -= 5) await page.mouse.move(...at(d));  // 6.3 back with the rest
  await page.mouse.up();
  sent = await sentWhen(page, (l) => kinds(l, 'dial').reduce((s, m) => s + m.steps, 0) === 0, 'six steps back');
  const dials = kinds(sent, 'dial');
  assert.ok(dials.some((m) => m.steps < 0));
  assert.deepEqual(dials[0].cw, { kind: 'key', keys: 'cmd++' });
  assert.deepEqual(dials[0].ccw, { kind: 'key', keys: 'cmd+-' });
  assert.ok(dials.every((m) => Number.isInteger(m.steps) && m.steps !== 0));
});

test('strokes on the pad become whole-pixel moves that add up', async (t) => {
  const { page, frame } = await openPanel(t);
  const { x, y } = await center(frame, '.control[data-key="mouse"]');
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let i = 1; i <= 32; i++) await page.mouse.move(x + i * 0.5, y - i * 0.25);  // slow: under a pixel a step
  await page.mouse.up();
  const sent = await sentWhen(page, (l) => kinds(l, 'mouse').reduce((s, m) => s + m.dx, 0) === 16, 'sixteen pixels');
  const moves = kinds(sent, 'mouse');
  assert.equal(moves.reduce((s, m) => s + m.dy, 0), -8);
  assert.ok(moves.every((m) => Number.isInteger(m.dx) && Number.isInteger(m.dy)));
});

test('hiding the panel, leaving it and its buttons release everything', async (t) => {
  const { page, frame } = await openPanel(t);
  const shift = await center(frame, '.control[data-key="shift"]');
  await page.mouse.move(shift.x, shift.y);
  await page.mouse.down();
  await sentWhen(page, (l) => l.length === 1, 'the hold');
  await frame.evaluate(() => window.dispatchEvent(new CustomEvent('quillpanel-visible', { detail: { visible: false } })));
  await sentWhen(page, (l) => kinds(l, 'release-all').length === 1, 'release-all on hide');
  assert.equal(await frame.locator('.pressed').count(), 0);
  await page.mouse.up();
  await frame.evaluate(() => window.dispatchEvent(new CustomEvent('quillpanel-visible', { detail: { visible: true } })));

  await frame.locator('#btn-release').click();
  await sentWhen(page, (l) => kinds(l, 'release-all').length === 2, 'release-all from its button');
  await frame.locator('#btn-close').click();
  assert.deepEqual(await page.evaluate(() => window.panelCalls), ['close']);

  await page.evaluate(() => { document.getElementById('ext').src = 'about:blank'; });
  await sentWhen(page, (l) => kinds(l, 'release-all').length === 4, 'release-all on pagehide');
});

test('before the first save the panel shows the layout the settings page starts from', async (t) => {
  host.config = null;
  const { frame: panel } = await openExtPage(t, await phoneContext(browser), host, { page: 'panel', lang: 'ja' });
  await panel.locator('.control').first().waitFor();
  const { frame: settings } = await openSettings(t, 'ja');
  const onPanel = await panel.locator('.control').evaluateAll((els) => els.map((e) => e.dataset.key));
  const inSettings = await settings.locator('.card').evaluateAll((els) => els.map((e) => e.dataset.key));
  assert.ok(onPanel.length > 0);
  assert.deepEqual(onPanel, inSettings);
  assert.equal(await panel.locator('#title').textContent(), 'プロファイル 1 / レイヤー 1');
  assert.equal(await panel.locator('#btn-release').textContent(), 'すべて離す');
});

for (const [lang, locale] of [['en', 'en-US'], ['ko', 'ko-KR']]) {
  test(`the ${lang} pages hold no Japanese, the default layout's names included`, async (t) => {
    host.config = null;
    const JAPANESE = /[\u3040-\u30ff\u3400-\u9fff\uff01-\uff60]/;
    const texts = (frame) => frame.locator('body').evaluate((b) => [b.innerText,
      ...[...b.querySelectorAll('input, option')].map((e) => e.value || e.textContent)].join('\n'));
    const { frame: panel } = await openExtPage(t, await phoneContext(browser, { locale }), host, { page: 'panel', lang });
    await panel.locator('.control').first().waitFor();
    assert.doesNotMatch(await texts(panel), JAPANESE);
    const { frame: settings } = await openSettings(t, lang);
    assert.doesNotMatch(await texts(settings), JAPANESE);
    await settings.locator('#btn-save').click();
    await settings.locator('#status', { hasText: lang === 'en' ? 'Saved' : '저장했습니다' }).waitFor();
    assert.doesNotMatch(await texts(settings), JAPANESE);
  });
}

async function openSettings(t, lang = 'en') {
  const ctx = await browser.newContext({ viewport: { width: 1040, height: 760 } });
  const opened = await openExtPage(t, ctx, host, { page: 'settings', lang });
  await opened.frame.locator('.card').first().waitFor();
  return opened;
}

test('settings start from a default layout and save it', async (t) => {
  host.config = null;
  host.puts = [];
  host.putAnswer = null;
  const { frame } = await openSettings(t);
  assert.equal(await frame.locator('#heading').textContent(), 'Quillpad settings');
  assert.match(await frame.locator('#hint').textContent(), /Super/);  // the notation on this platform
  await frame.locator('#btn-save').click();
  await host.until(() => host.puts.length === 1, 'the save');
  const saved = host.puts[0];
  assert.equal(saved.profiles.length, 1);
  assert.ok(saved.profiles[0].layers[0].controls.length > 0);
  // Exactly: a text locator matches any case and part, "Unsaved changes" too.
  await frame.locator('#status', { hasText: /^Saved$/ }).waitFor();
});

test('settings edit a button, keep what they do not know, and show a layer on the phones', async (t) => {
  host.config = structuredClone(CONFIG);
  host.config.extra = { kept: true };
  host.puts = [];
  host.putAnswer = null;
  const { page, frame } = await openSettings(t);
  assert.equal(await frame.locator('.card[data-key="shift"] input.label').inputValue(), '<b>Shift</b>');
  const undo = frame.locator('.card[data-key="undo"]');
  await undo.locator('input.keys').fill('cmd+shift+z');
  await undo.locator('select.mode').selectOption('hold');
  await frame.locator('#btn-add-button').click();
  await frame.locator('.card').last().locator('input.keys').fill('F13');
  await frame.locator('#btn-save').click();
  await host.until(() => host.puts.length === 1, 'the save');
  const controls = host.puts[0].profiles[0].layers[0].controls;
  assert.deepEqual(controls[0], { type: 'button', key: 'undo', label: 'Undo', mode: 'hold', action: { kind: 'key', keys: 'cmd+shift+z' } });
  assert.equal(controls.at(-1).action.keys, 'F13');
  assert.equal(new Set(controls.map((c) => c.key)).size, controls.length);
  assert.deepEqual(host.puts[0].extra, { kept: true });

  await frame.locator('#layer-pick').selectOption({ label: 'Other' });
  await frame.locator('#btn-view').click();
  assert.deepEqual(await page.evaluate(() => window.sent), [{ kind: 'view', profile: 'p1', layer: 'l2', type: 'ext', ext: 'quillpad' }]);
});

test('a refused save shows the reason in the page language', async (t) => {
  host.config = structuredClone(CONFIG);
  host.puts = [];
  host.putAnswer = { status: 400, body: { error: '設定の置き場所が分かりません' } };
  const { frame } = await openSettings(t, 'ko');
  await frame.locator('#btn-save').click();
  await frame.locator('#status.error').waitFor();
  assert.equal(await frame.locator('#status').textContent(), '설정을 둘 곳을 알 수 없습니다');
  host.putAnswer = { status: 503, body: 'busy' };
  await frame.locator('#btn-save').click();
  await host.until(() => host.puts.length === 2, 'the second save');
  // The first refusal's text is still up while the second answer travels: wait for the new text itself.
  await frame.locator('#status.error', { hasText: '저장하지 못했습니다' }).waitFor();
  assert.equal(await frame.locator('#status').textContent(), '저장하지 못했습니다');
});

test('"Show on phones" shows only what the program has: a new profile is saved first', async (t) => {
  host.config = structuredClone(CONFIG);
  host.puts = [];
  host.putAnswer = null;
  const { page, frame } = await openSettings(t);
  await frame.locator('#btn-profile-add').click();
  await frame.locator('#btn-view').click();
  await frame.locator('#status.error', { hasText: 'not saved yet' }).waitFor();
  assert.deepEqual(await page.evaluate(() => window.sent), []);

  await frame.locator('#btn-save').click();
  await frame.locator('#status', { hasText: /^Saved$/ }).waitFor();
  await frame.locator('#btn-view').click();
  await frame.locator('#status', { hasText: /^Shown on phones$/ }).waitFor();
  const added = host.puts[0].profiles[1];
  assert.deepEqual(await page.evaluate(() => window.sent),
    [{ kind: 'view', profile: added.id, layer: added.layers[0].id, type: 'ext', ext: 'quillpad' }]);
});

test('removing a profile or a layer asks first, and a "no" keeps it', async (t) => {
  host.config = structuredClone(CONFIG);
  const { page, frame } = await openSettings(t);
  const asked = [];
  let answer = false;
  page.on('dialog', (d) => { asked.push([d.type(), d.message()]); return answer ? d.accept() : d.dismiss(); });
  const options = (id) => frame.locator(`#${id} option`).count();

  await frame.locator('#btn-layer-remove').click();
  await host.until(() => asked.length === 1, 'the question');
  assert.deepEqual(asked[0], ['confirm', 'Remove the layer \u201cTools\u201d with its buttons?']);
  assert.equal(await options('layer-pick'), 2);
  answer = true;
  await frame.locator('#btn-layer-remove').click();
  await frame.locator('#layer-pick option').nth(1).waitFor({ state: 'detached' });
  assert.equal(await frame.locator('#layer-pick option').textContent(), 'Other');

  await frame.locator('#btn-profile-add').click();
  answer = false;
  await frame.locator('#btn-profile-remove').click();
  await host.until(() => asked.length === 3, 'the question');
  assert.deepEqual(asked[2], ['confirm', 'Remove the profile \u201cProfile 2\u201d with its layers and buttons?']);
  assert.equal(await options('profile-pick'), 2);
  answer = true;
  await frame.locator('#btn-profile-remove').click();
  await frame.locator('#profile-pick option').nth(1).waitFor({ state: 'detached' });
  assert.equal(await frame.locator('#profile-pick option').textContent(), 'Paint');
});

// A landscape phone: the bar and the grid share 390 px. Eleven controls
// (nine buttons, a dial and a pad) need five rows: they all fit, whole. Forty
// need more rows than fit at a fingertip's height: the grid scrolls, on the
// gaps between controls, and the last one comes into view.
test('the panel fits a landscape phone, and scrolls where rows would be too small', async (t) => {
  const layout = (buttons) => ({
    profiles: [{
      id: 'p1', name: 'Many',
      layers: [{
        id: 'l1', name: 'All', columns: 4,
        controls: [
          ...Array.from({ length: buttons }, (_, i) => ({ type: 'button', key: `b${i}`, label: `B${i}`, action: { kind: 'key', keys: 'a' } })),
          { type: 'dial', key: 'dial', label: 'Dial', w: 2, h: 2 },
          { type: 'pad', key: 'pad', label: 'Pad', w: 2, h: 2, speed: 1 },
        ],
      }],
    }],
  });
  host.config = layout(9);
  const ctx = await phoneContext(browser, { viewport: { width: 844, height: 390 } });
  const { page, frame } = await openExtPage(t, ctx, host, { page: 'panel' });
  await frame.locator('.control[data-key="pad"]').waitFor();
  const boxes = await frame.locator('.control').evaluateAll((els) => els.map((e) => {
    const r = e.getBoundingClientRect();
    return { key: e.dataset.key, top: r.top, bottom: r.bottom, height: r.height };
  }));
  assert.equal(boxes.length, 11);
  for (const b of boxes) {
    assert.ok(b.bottom <= 390 + 0.5, `${b.key} ends at ${b.bottom} of 390 px`);
    assert.ok(b.height >= 44, `${b.key} is ${b.height} px tall`);
  }
  const pad = boxes.find((b) => b.key === 'pad');
  assert.ok(pad.height > 90, `the pad keeps two rows: ${pad.height} px`);

  await deliver(page, { kind: 'config', config: layout(36) });
  await frame.locator('.control[data-key="b35"]').waitFor();
  const last = frame.locator('.control[data-key="pad"]');
  const before = await last.boundingBox();
  assert.ok(before.y > 390, `the pad starts below the screen (${before.y})`);
  const sizes = await frame.locator('.control[data-key="b0"]').boundingBox();
  assert.ok(sizes.height >= 44, `rows keep a fingertip's height: ${sizes.height}`);
  // A wheel turn over the grid scrolls it, as a swipe on its gaps does.
  const grid = await frame.locator('#grid').boundingBox();
  await page.mouse.move(grid.x + grid.width / 2, grid.y + grid.height / 2);
  for (;;) {
    const b = await last.boundingBox();
    if (b.y + b.height <= 390.5) break;
    const top = await frame.locator('#grid').evaluate((g) => g.scrollTop);
    await page.mouse.wheel(0, 400);
    await frame.waitForFunction((was) => document.getElementById('grid').scrollTop > was, top, { timeout: 5000 });
  }
  const after = await last.boundingBox();
  assert.ok(after.y + after.height <= 390 + 0.5, `the pad came into view: ${after.y}..${after.y + after.height}`);
  assert.equal(await frame.locator('#grid').evaluate((g) => getComputedStyle(g).touchAction), 'pan-y');
  assert.equal(await last.evaluate((e) => getComputedStyle(e).touchAction), 'none');
});
