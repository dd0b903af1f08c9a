'use strict';
// Twitch through the panel's pages in Chromium: the settings page logs in and
// out against a loopback fake of Twitch, and the phone panel shows a figure.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { launchBrowser, phoneContext, openPage, WAIT_MS } = require('../pages/harness');
const { MiniHost } = require('./host');

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

const CONFIG = {
  twitch: { clientId: 'q6batx0epp608isickayubi39itsckt' },
  profiles: [{
    id: 'p', name: 'Main',
    pages: [{ id: 'g', cols: 2, rows: 1, cells: { 0: { label: 'Viewers', action: { kind: 'twitch', op: 'viewers' } } } }],
  }],
};

// Twitch's identity service and API on one loopback port: scripted answers by
// "METHOD path", the last one repeating; answer() replaces a route's script,
// onRequest() is called after each answer.
async function fakeTwitch(script) {
  const seen = [];
  const fake = { seen, answer: (key, answers) => { script[key] = answers; }, onRequest: () => {} };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const key = `${req.method} ${req.url}`;
      seen.push({ key, body, auth: req.headers.authorization });
      const answers = script[key] || [[404, { message: 'unscripted' }]];
      const [status, reply] = answers.length > 1 ? answers.shift() : answers[0];
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(reply));
      fake.onRequest();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  fake.url = `http://127.0.0.1:${server.address().port}`;
  fake.close = () => server.close();
  return fake;
}

// xdg-open that only records its arguments.
function stubOpener(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ft-live-open-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const log = path.join(dir, 'opened.log');
  fs.writeFileSync(path.join(dir, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${log}'\n`, { mode: 0o755 });
  return { PATH: `${dir}:${process.env.PATH}`, log };
}

function liveEnv(twitch, opener) {
  return { FERNTILE_TWITCH_AUTH_URL: twitch.url, FERNTILE_TWITCH_API_URL: twitch.url, PATH: opener.PATH };
}

test('the settings page logs in to Twitch with the code, then logs out', async (t) => {
  const twitch = await fakeTwitch({
    'POST /oauth2/device': [[200, { device_code: 'dc', user_code: 'WXYZ-1234', verification_uri: 'https://www.twitch.tv/activate', interval: 1, expires_in: 600 }]],
    'POST /oauth2/token': [[400, { status: 400, message: 'authorization_pending' }]],
    'GET /helix/users': [[200, { data: [{ id: '4242', display_name: 'Streamer' }] }]],
  });
  t.after(() => twitch.close());
  const opener = stubOpener(t);
  const host = await new MiniHost().start(CONFIG, liveEnv(twitch, opener));
  // The program's polls while the login waits: the times to look at the opener's log again.
  twitch.onRequest = () => host.notify();
  const ctx = await browser.newContext({ viewport: { width: 1100, height: 760 }, locale: 'ja-JP' });
  const page = await openPage(t, ctx, host.url + '/desktop', () => host.stop());
  host.pages.host = page;
  const frame = page.frameLocator('#frame');
  const row = frame.locator('#live-twitch');
  await row.locator('.live-state', { hasText: 'ログインしていません' }).waitFor({ timeout: WAIT_MS });
  // No Google client: YouTube cannot start a login.
  assert.equal(await frame.locator('#live-youtube [data-op="login"]').isDisabled(), true);

  await row.locator('[data-op="login"]').click();
  await row.locator('.live-state', { hasText: 'WXYZ-1234' }).waitFor({ timeout: WAIT_MS });
  assert.match(await row.locator('.live-state').textContent(), /https:\/\/www\.twitch\.tv\/activate/);
  await host.until(() => fs.existsSync(opener.log), 'the address opened');
  await row.locator('[data-op="open"]').click();
  await host.until(() => fs.readFileSync(opener.log, 'utf8') === 'https://www.twitch.tv/activate\n'.repeat(2), 'opened again');

  // The user approves only now (the button goes once the login is done); the
  // login completes on the program's own polls, and the page hears of it.
  twitch.answer('POST /oauth2/token', [[200, { access_token: 'at', refresh_token: 'rt' }]]);
  await row.locator('.live-state', { hasText: 'Streamer でログインしています' }).waitFor({ timeout: WAIT_MS });
  assert.equal(await row.locator('[data-op="open"]').isHidden(), true);
  await row.locator('[data-op="logout"]').click();
  await row.locator('.live-state', { hasText: 'ログインしていません' }).waitFor({ timeout: WAIT_MS });
  assert.equal(JSON.parse(fs.readFileSync(path.join(host.dataDir, 'tokens.json'), 'utf8')).twitch, null);
});

test('the phone panel shows the viewers of the stream', async (t) => {
  const twitch = await fakeTwitch({
    'GET /helix/streams?user_id=4242': [[200, { data: [{ viewer_count: 17 }] }]],
    'GET /helix/channels/followers?broadcaster_id=4242&first=1': [[200, { total: 5 }]],
  });
  t.after(() => twitch.close());
  const host = new MiniHost();
  fs.mkdirSync(host.dataDir, { recursive: true });
  fs.writeFileSync(path.join(host.dataDir, 'tokens.json'), JSON.stringify({
    twitch: { access: 'at', refresh: 'rt', userId: '4242', userName: 'Streamer' }, youtube: null,
  }));
  await host.start(CONFIG, liveEnv(twitch, stubOpener(t)));
  const ctx = await phoneContext(browser);
  const page = await openPage(t, ctx, host.url + '/phone', () => host.stop());
  host.pages.mobile = page;
  const frame = page.frameLocator('#frame');
  await frame.locator('.cell[data-key="0"].on .stat', { hasText: '17' }).waitFor({ timeout: WAIT_MS });
  assert.equal(twitch.seen[0].auth, 'Bearer at');
});
