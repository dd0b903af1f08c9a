'use strict';
// Stopping the stream on the computer (the desktop page's button) against the
// real program: the phone drops the frozen picture and says that streaming
// stopped, in its language, and the picture comes back by itself, without a
// reload, once streaming starts again.

const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, phoneContext } = require('../pages/harness');
const { NO_RTC, pictureShown, status } = require('../pages/phone_util');
const { useProgram, SPY, WAIT_MS } = require('./program');

const world = useProgram({ display: 'xorg' });

test('stop streaming tells the phone, which comes back when streaming starts again', async (t) => {
  const ctx = await phoneContext(world.browser, { locale: 'en-US' });
  await ctx.addInitScript(NO_RTC);
  await ctx.addInitScript(SPY);
  const page = await openPage(t, ctx, world.q.phoneUrl());
  await pictureShown(page);

  const stop = await world.q.request('POST', '/api/capture/stop');
  assert.equal(stop.status, 200, stop.body);
  await page.waitForFunction(() => !document.getElementById('overlay').classList.contains('hidden'), null, { timeout: WAIT_MS })
    .catch(async (e) => { throw new Error(`${e.message}; status "${await status(page)}"`); });
  assert.equal(await status(page), 'Streaming was stopped on the computer. The picture comes back by itself when streaming starts again.');
  assert.equal(await page.evaluate(() => document.getElementById('stream').hasAttribute('src')), false);

  const start = await world.q.request('POST', '/api/capture/start', {});
  assert.equal(start.status, 200, start.body);
  assert.equal(start.json.ok, true, start.body);
  await pictureShown(page);
  // The same page and connection: nothing was reloaded.
  assert.equal(await page.evaluate(() => window.spy.sockets), 1);
  assert.equal(await page.evaluate(() => window.spy.hub.filter((m) => m.type === 'your-id').length), 1);
});
