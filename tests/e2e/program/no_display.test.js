'use strict';
// The real program started where there is no display at all (no DISPLAY, no
// Wayland): its log and the desktop page say that, in the page's language, and
// claim nothing that is not so (mirroring, a missing XTEST, a --console flag
// that does nothing).

const test = require('node:test');
const assert = require('node:assert/strict');
const { launchBrowser, openPage } = require('../pages/harness');
const { Quillmar, WAIT_MS } = require('./program');

const JAPANESE = /[\u3040-\u30ff\u3400-\u9fff\uff01-\uff60]/;

const noDisplay = { env: { ...process.env } };
for (const v of ['DISPLAY', 'WAYLAND_DISPLAY', 'XDG_SESSION_TYPE']) delete noDisplay.env[v];

let q;
let browser;
test.before(async () => {
  q = await Quillmar.start(noDisplay, { env: { QUILLMAR_LANG: 'en' } });
  browser = await launchBrowser();
});
test.after(async () => {
  if (browser) await browser.close();
  if (q) await q.stop();
});

test('the log and the desktop page say there is no display, in English, and nothing else', async (t) => {
  const ctx = await browser.newContext({ viewport: { width: 390, height: 770 }, locale: 'en-US' });
  const page = await openPage(t, ctx, `http://localhost:${q.port}/`);
  await page.waitForFunction(() => !document.getElementById('btn-retry').hidden && !document.getElementById('perm-warn').hidden,
    null, { timeout: WAIT_MS });
  const shown = await page.evaluate(() => Object.fromEntries(['setup-msg', 'setup-hint', 'setup-detail', 'perm-warn-title', 'perm-warn-body']
    .map((id) => [id, document.getElementById(id).textContent])));
  assert.equal(shown['setup-msg'], 'Could not create the virtual display');
  assert.match(shown['setup-detail'], /^Cannot reach the display server: /, shown['setup-detail']);
  assert.doesNotMatch(shown['setup-hint'], /--console/);
  assert.match(shown['setup-hint'], /terminal/);
  assert.match(shown['perm-warn-body'], /X display/);
  assert.doesNotMatch(shown['perm-warn-body'], /XTEST/);
  for (const [id, text] of Object.entries(shown)) assert.doesNotMatch(text, JAPANESE, `${id}: ${text}`);
  assert.doesNotMatch(q.log, /ミラーリングにします/);
});
