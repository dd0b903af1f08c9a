'use strict';
// The display server goes away under the real program and comes back: the X
// server (the dummy Xorg) is killed while a phone watches, the phone says
// that the computer's screen is gone, in its language, and once a server runs
// again on the same display number the virtual display is made anew and the
// phone's picture comes back without a reload.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { launchBrowser, openPage, phoneContext } = require('../pages/harness');
const { NO_RTC, pictureShown, status } = require('../pages/phone_util');
const { Quillmar, startX, monitors, SPY, WAIT_MS } = require('./program');

// A display number far above the ones other servers take (they take the
// lowest free one), with no server's lock or socket: while ours is away,
// nobody else's moves in, which the program would take for ours come back.
function quietDisplayNumber() {
  for (;;) {
    const n = 300 + Math.floor(Math.random() * 700);
    if (!fs.existsSync(`/tmp/.X${n}-lock`) && !fs.existsSync(`/tmp/.X11-unix/X${n}`)) return n;
  }
}

test('an X server killed and started again brings the phone\'s picture back without a reload', async (t) => {
  let x = await startX('xorg', { number: quietDisplayNumber() });
  t.after(() => x.stop());
  const q = await Quillmar.start(x);
  t.after(() => q.stop());
  const browser = await launchBrowser();
  t.after(() => browser.close());
  const ctx = await phoneContext(browser, { locale: 'en-US' });
  await ctx.addInitScript(NO_RTC);
  await ctx.addInitScript(SPY);
  const page = await openPage(t, ctx, q.phoneUrl());
  await pictureShown(page);

  await x.kill();
  await page.waitForFunction(() => !document.getElementById('overlay').classList.contains('hidden'), null, { timeout: WAIT_MS })
    .catch(async (e) => { throw new Error(`${e.message}; status "${await status(page)}"\n${q.log.slice(-3000)}`); });
  assert.equal(await status(page), 'The computer\'s screen is gone. The picture comes back by itself when the screen returns.');
  assert.equal(q.proc.exitCode, null, 'quillmar keeps serving');

  const { number } = x;
  await x.stop();
  x = await startX('xorg', { number });
  await pictureShown(page).catch(async (e) => { throw new Error(`${e.message}; status "${await status(page)}"\n${q.log.slice(-3000)}`); });
  // The virtual display of the phone's size is there again, on the new server.
  const vd = monitors(x).find((m) => m.x > 0);
  assert.ok(vd, JSON.stringify(monitors(x)));
  assert.deepEqual([vd.width, vd.height], [2532, 1170]);
  // The same page and connection: nothing was reloaded.
  assert.equal(await page.evaluate(() => window.spy.sockets), 1);
  assert.equal(await page.evaluate(() => window.spy.hub.filter((m) => m.type === 'your-id').length), 1);
});
