'use strict';
// The phone page and the real program's life: it reconnects when the program
// restarts on the same port and settings, and stops for good once the key
// has been made anew on the computer.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { openPage, phoneContext } = require('../pages/harness');
const { NO_RTC, pictureShown } = require('../pages/phone_util');
const { Quillmar, useProgram, poll, tempDir, SPY, WAIT_MS } = require('./program');

const world = useProgram({ display: 'xorg', quillmar: false });

async function openPhone(t, q) {
  const ctx = await phoneContext(world.browser, { locale: 'en-US' });
  await ctx.addInitScript(NO_RTC);
  await ctx.addInitScript(SPY);
  return openPage(t, ctx, q.phoneUrl());
}

const registrations = (page) => page.evaluate(() => window.spy.hub.filter((m) => m.type === 'your-id').length);
const statusText = (page) => page.evaluate(() => document.getElementById('status-text').textContent);

test('the page reconnects and registers again when the program restarts', async (t) => {
  const configHome = tempDir('cfg');
  let q = await Quillmar.start(world.x, { configHome });
  t.after(async () => {
    await q.stop();
    fs.rmSync(configHome, { recursive: true, force: true });
  });
  const page = await openPhone(t, q);
  await poll(async () => (await registrations(page)) === 1, 'the first registration');
  await pictureShown(page);

  const { port } = q;
  await q.stop('SIGKILL');
  await page.waitForFunction(() => document.getElementById('status-text').textContent === 'Disconnected. Reconnecting…', null, { timeout: WAIT_MS });
  q = await Quillmar.start(world.x, { configHome, port });
  await poll(async () => (await registrations(page)) === 2, 'the second registration', 20000);
  await pictureShown(page);
  // The same settings keep the same key: the page's address still works.
  assert.equal((await fetch(q.phoneUrl())).status, 200);
  assert.equal(await page.evaluate(() => document.getElementById('spinner').classList.contains('err')), false);
});

test('a new key made on the computer closes the phone and the page stops on its 403', async (t) => {
  const q = await Quillmar.start(world.x);
  t.after(() => q.stop());
  const page = await openPhone(t, q);
  await poll(async () => (await registrations(page)) === 1, 'the registration');
  await pictureShown(page);
  const oldKey = q.key;

  const r = await q.request('POST', '/api/key/regenerate');
  assert.equal(r.status, 200, r.body);
  assert.notEqual(q.key, oldKey);
  assert.match(q.key, /^[0-9a-f]{32}$/);
  await poll(() => page.evaluate(() => window.spy.closes.length >= 1), 'the phone connection to close');
  await page.waitForFunction(() => document.getElementById('status-text').textContent.startsWith('The connection key has changed'), null, { timeout: WAIT_MS })
    .catch(async (e) => { throw new Error(`${e.message}; status "${await statusText(page)}"\n${q.log.slice(-3000)}`); });
  assert.ok(await page.evaluate(() => document.getElementById('spinner').classList.contains('err')));
  assert.equal(await page.evaluate(() => document.getElementById('stream').hasAttribute('src')), false);
  // Stopped for good: no further attempt, though the program is still there.
  const sockets = await page.evaluate(() => window.spy.sockets);
  await new Promise((res) => setTimeout(res, 4000));
  assert.equal(await page.evaluate(() => window.spy.sockets), sockets);
  // The old key is refused, the new one taken.
  const old = await fetch(`${q.url}/mobile?key=${oldKey}`);
  assert.equal(old.status, 403);
  const fresh = await fetch(q.phoneUrl());
  assert.equal(fresh.status, 200);
});
