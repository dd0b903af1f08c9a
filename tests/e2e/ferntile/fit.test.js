'use strict';
// What the phone's panel shows stays whole and in reach: a running timer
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

test('a running timer sits beside its label, and a figure of a service nobody logged in to says so', async (t) => {
  const host = await new MiniHost().start(CONFIG);
  const { frame } = await openPanel(browser, t, host);
  await frame.locator('.cell[data-key="2"] .stat', { hasText: 'ログインしていません' }).waitFor({ timeout: WAIT_MS });

  await frame.locator('.cell[data-key="1"]').tap();
  const timer = frame.locator('.cell[data-key="1"] .timer');
  await timer.waitFor({ timeout: WAIT_MS });
  assert.match(await timer.textContent(), /^1:[23]\d$/);
  const box = async (what) => frame.locator(`.cell[data-key="1"] ${what}`).boundingBox();
  const [digits, label] = [await box('.timer'), await box('.label')];
  assert.ok(digits.y + digits.height <= label.y + 0.5, `the digits (${JSON.stringify(digits)}) end above the label (${JSON.stringify(label)})`);
});
