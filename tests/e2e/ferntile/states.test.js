'use strict';
// What a user sees of the OBS connection and of the live logins, against the
// real program and the fake OBS WebSocket server (tests/ferntile/obs): the
// phone panel's lamp and the settings view's line, with the reason, as the
// password is wrong, then right, then OBS stops.

const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { launchBrowser, WAIT_MS } = require('../pages/harness');
const { MiniHost, openPanel, openSettings } = require('./host');

const FAKE_OBS = process.env.FAKE_OBS || path.resolve(__dirname, '../../../build/tests/fake_obs_server');

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

// The fake OBS as its own process: {port, stop()}; stopping it is OBS quitting.
async function fakeObs(t, password) {
  const proc = spawn(FAKE_OBS, ['--password', password], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    readline.createInterface({ input: proc.stdout }).once('line', (l) => resolve(Number(l)));
    proc.once('error', reject);
  });
  const stop = () => { if (proc.exitCode === null) proc.kill('SIGKILL'); };
  t.after(stop);
  return { port, stop };
}

function config(port, password) {
  return {
    obs: { enabled: true, host: '127.0.0.1', port, password },
    profiles: [{ id: 'p', name: 'Main', pages: [{ id: 'g', cols: 1, rows: 1, cells: { 0: { label: 'Scene', action: { kind: 'obs', obs: 'scene', name: 'Scene B' } } } }] }],
  };
}

async function lampSays(frame, tone, text) {
  const lamp = frame.locator(`.ind[data-ind="obs"].${tone}`);
  await lamp.waitFor({ timeout: WAIT_MS });
  await frame.locator(`.ind[data-ind="obs"][title^="${text}"]`).waitFor({ timeout: WAIT_MS });
}

test('the OBS lamp and the settings line: wrong password, connected, OBS stopped', async (t) => {
  const obs = await fakeObs(t, 'right');
  const host = await new MiniHost().start(config(obs.port, 'wrong'));
  const { frame: panel } = await openPanel(browser, t, host, { lang: 'en', locale: 'en-US' });
  const { frame: settings } = await openSettings(browser, t, host, { lang: 'en' });

  await lampSays(panel, 'bad', 'The OBS WebSocket password is wrong');
  await settings.locator('#obs-state.bad', { hasText: 'The OBS WebSocket password is wrong' }).waitFor({ timeout: WAIT_MS });
  // Said once, not again in brackets.
  assert.equal(await panel.locator('.ind[data-ind="obs"]').getAttribute('title'), 'The OBS WebSocket password is wrong');
  assert.equal(await settings.locator('#obs-state').textContent(), 'The OBS WebSocket password is wrong');

  // The right password, typed into the settings view and saved.
  await settings.locator('#obs-password').fill('right');
  await settings.locator('#obs-password').press('Tab');
  await settings.locator('#save').click();
  await lampSays(panel, 'on', 'Connected to OBS');
  await settings.locator('#obs-state.on', { hasText: 'Connected to OBS' }).waitFor({ timeout: WAIT_MS });
  // The names OBS has are offered where a cell names a scene.
  await settings.locator('#grid button[data-key="0"]').click();
  const list = await settings.locator('#action-edit input[data-field="name"]').getAttribute('list');
  await settings.locator(`#${list} option[value="Scene B"]`).waitFor({ state: 'attached', timeout: WAIT_MS });

  obs.stop();
  await lampSays(panel, 'bad', 'OBS cannot be reached');
  await settings.locator('#obs-state.bad', { hasText: 'OBS cannot be reached' }).waitFor({ timeout: WAIT_MS });
  // A tap on the lamp says it in words, with the details.
  await panel.locator('.ind[data-ind="obs"]').tap();
  const told = panel.locator('.toast', { hasText: `OBS cannot be reached` });
  await told.waitFor({ timeout: WAIT_MS });
  assert.match(await told.textContent(), /^OBS cannot be reached\. .* \(127\.0\.0\.1:\d+\)$/);
});

test('a login the phone may see: the lamps follow the settings, without the sign-in code', async (t) => {
  const host = await new MiniHost().start({ twitch: { clientId: 'abc123' }, profiles: [{ id: 'p', pages: [{ id: 'g', cols: 1, rows: 1, cells: { 0: { label: 'x' } } }] }] });
  const { frame } = await openPanel(browser, t, host, { lang: 'en', locale: 'en-US' });
  await frame.locator('.ind[data-ind="twitch"].off[title="Twitch: Not logged in"]').waitFor({ timeout: WAIT_MS });
  assert.equal(await frame.locator('.ind[data-ind="youtube"]').count(), 0);  // no client set up: nothing to show
  const logins = host.read.filter((m) => m.type === 'ext-send' && m.to !== 'host' && m.payload && m.payload.kind === 'live-login');
  assert.ok(logins.length > 0);
  for (const m of logins) assert.deepEqual(Object.keys(m.payload.twitch).sort(), ['available', 'error', 'user']);
});
