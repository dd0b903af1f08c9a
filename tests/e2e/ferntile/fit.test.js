'use strict';
// What the phone's panel shows stays whole and in reach: as a strip at the
// screen's edge (the bar wraps, a way back to full size), a running timer
// beside its cell's label, a figure of a service nobody logged in to.

const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, WAIT_MS } = require('../pages/harness');
const { MiniHost, openPanel } = require('./host');

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

const page = (id, name, cells = {}) => ({ id, name, cols: 3, rows: 3, cells });
const CONFIG = {
  profiles: [
    { id: 'p1', name: 'Streaming evening', pages: [
      page('g1', 'Scenes and cameras', {
        0: { label: 'To the edge', action: { kind: 'quillmar', quillmar: 'strip', edge: 'right', size: 300 } },
        1: { label: 'Tea break', action: { kind: 'timer', seconds: 90 } },
        2: { label: 'Viewers', action: { kind: 'twitch', op: 'viewers' } },
        3: { label: 'Start recording now', action: { kind: 'none' } },
      }),
      page('g2', 'Sound effects'), page('g3', 'Chat and moderation'), page('g4', 'Lights'), page('g5', 'Macros'),
    ] },
    { id: 'p2', name: 'Drawing', pages: [page('d1', 'Brushes')] },
  ],
};

// Whether the element is inside the frame's window and a tap at its middle lands on it.
function reachable(locator) {
  return locator.evaluate((el) => {
    const r = el.getBoundingClientRect();
    const inside = r.left >= 0 && r.top >= 0 && r.right <= window.innerWidth && r.bottom <= window.innerHeight;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return inside && (hit === el || el.contains(hit));
  });
}

// What the phone page does with a strip and with its end: the frame 300 px
// wide at the right, then whole again; each returns once the panel has its size.
async function frameWidth(outer, frame, style) {
  await outer.evaluate((st) => Object.assign(document.getElementById('frame').style, st), style);
  const width = await outer.evaluate(() => document.getElementById('frame').getBoundingClientRect().width);
  await frame.locator('body').evaluate((b, w) => new Promise((done) => {
    const check = () => (window.innerWidth === w ? done() : requestAnimationFrame(check));
    check();
  }), width);
}
const toStrip = (outer, frame) => frameWidth(outer, frame, { width: '300px', marginLeft: 'auto', display: 'block' });
const toWhole = (outer, frame) => frameWidth(outer, frame, { width: '100vw', marginLeft: '0' });

// Whether an element's text shows whole (nothing cut off at its sides).
function whole(locator) {
  return locator.evaluate((el) => el.scrollWidth <= el.clientWidth + 1);
}

test('a panel made a strip keeps its tabs and profiles in reach and whole, and comes back to full size from the strip', async (t) => {
  const host = await new MiniHost().start(CONFIG);
  const { page: outer, frame } = await openPanel(browser, t, host, { lang: 'en', locale: 'en-US' });
  assert.equal(await frame.locator('#full').isHidden(), true);
  await frame.locator('.cell[data-key="0"]').tap();
  await host.until(() => host.sent('press').length === 1, 'the press');
  assert.deepEqual(await outer.evaluate(() => window.panelCalls), [['setArea', { edge: 'right', size: 300 }]]);
  await toStrip(outer, frame);

  const tabs = frame.locator('#pages button');
  assert.equal(await tabs.count(), 5);
  for (let i = 0; i < 5; i++) {
    const text = await tabs.nth(i).textContent();
    assert.ok(await reachable(tabs.nth(i)), `the tab ${text} is in reach`);
    assert.ok(await whole(tabs.nth(i)), `the tab ${text} shows whole`);
  }
  assert.ok(await reachable(frame.locator('#profile')), 'the profile list is in reach');
  await frame.locator('#profile').selectOption('p2');
  await frame.locator('#pages button', { hasText: 'Brushes' }).waitFor({ timeout: WAIT_MS });
  await frame.locator('#profile').selectOption('p1');
  await frame.locator('#pages button', { hasText: 'Lights' }).tap();
  await frame.locator('#pages button.current', { hasText: 'Lights' }).waitFor({ timeout: WAIT_MS });
  await frame.locator('#pages button', { hasText: 'Scenes and cameras' }).tap();
  const label = frame.locator('.cell[data-key="3"] .label');
  assert.ok(await whole(label), 'a cell\'s label shows whole');

  const full = frame.locator('#full');
  assert.ok(await reachable(full), 'the way back to full size is on the strip');
  assert.equal(await full.textContent(), 'Full screen');
  await full.tap();
  assert.deepEqual((await outer.evaluate(() => window.panelCalls)).at(-1), ['setArea', null]);
  await toWhole(outer, frame);
  await full.waitFor({ state: 'hidden', timeout: WAIT_MS });
});

test('a panel loaded again inside its strip still offers the way back to full size', async (t) => {
  const host = await new MiniHost().start(CONFIG);
  const { page: outer, frame } = await openPanel(browser, t, host, { lang: 'en', locale: 'en-US' });
  // The phone page keeps a strip while the panel's page loads anew in it (the
  // extension started again after it ended, a configuration imported).
  await toStrip(outer, frame);
  await outer.evaluate(() => {
    const w = document.getElementById('frame').contentWindow;
    w.before = true;
    w.location.reload();
  });
  await outer.waitForFunction(() => {
    const w = document.getElementById('frame').contentWindow;
    return !w.before && w.document.readyState === 'complete' && w.document.querySelector('.cell') !== null;
  }, null, { timeout: WAIT_MS });
  const full = frame.locator('#full');
  await full.waitFor({ state: 'visible', timeout: WAIT_MS });
  assert.ok(await reachable(full), 'the way back to full size is on the strip');
  await full.tap();
  assert.deepEqual((await outer.evaluate(() => window.panelCalls)).at(-1), ['setArea', null]);
  await toWhole(outer, frame);
  await full.waitFor({ state: 'hidden', timeout: WAIT_MS });
});

test('a running timer sits beside its label, and a figure of a service nobody logged in to says so', async (t) => {
  const host = await new MiniHost().start(CONFIG);
  const { frame } = await openPanel(browser, t, host);
  await frame.locator('.cell[data-key="2"] .stat', { hasText: 'ログインしていません' }).waitFor({ timeout: WAIT_MS });

  await frame.locator('.cell[data-key="1"]').tap();
  const timer = frame.locator('.cell[data-key="1"] .timer');
  await timer.waitFor({ timeout: WAIT_MS });
  assert.match(await timer.textContent(), /^1:[23]\d$/);
  // Measured at one moment: the timer draws the cell anew four times a second.
  const [digits, label] = await frame.locator('body').evaluate(() => ['.timer', '.label'].map((what) =>
    document.querySelector(`.cell[data-key="1"] ${what}`).getBoundingClientRect().toJSON()));
  assert.ok(digits.y + digits.height <= label.y + 0.5, `the digits (${JSON.stringify(digits)}) end above the label (${JSON.stringify(label)})`);
});
