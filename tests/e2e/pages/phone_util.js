'use strict';
// What the phone-page tests share: one browser per file, a phone page on a
// fresh fake server, and touch and wait helpers.

const test = require('node:test');
const { FakeServer, TEST_KEY, launchBrowser, phoneContext, openPage, WAIT_MS } = require('./harness');

let browser;
function useBrowser() {
  test.before(async () => { browser = await launchBrowser(); });
  test.after(async () => { await browser.close(); });
  return () => browser;
}

// A phone page on a fresh fake server; `init` runs in the page before its script.
async function openPhone(t, opts = {}) {
  const srv = await new FakeServer().start();
  if (opts.server) opts.server(srv);
  const ctx = await phoneContext(browser, opts);
  if (opts.init) await ctx.addInitScript(opts.init);
  const page = await openPage(t, ctx, `${srv.url}/mobile?key=${TEST_KEY}`, () => srv.close());
  return { srv, page, ctx };
}

const NO_RTC = () => { delete window.RTCPeerConnection; delete window.webkitRTCPeerConnection; };

async function pictureShown(page, id = 'stream') {
  await page.waitForFunction((el) => {
    const e = document.getElementById(el);
    return e.classList.contains('visible') && document.getElementById('overlay').classList.contains('hidden');
  }, id, { timeout: WAIT_MS });
}

function status(page) {
  return page.evaluate(() => document.getElementById('status-text').textContent);
}

// CDP touch points, as a finger on the phone's glass.
async function touch(page) {
  const cdp = await page.context().newCDPSession(page);
  return (type, points) => cdp.send('Input.dispatchTouchEvent', {
    type, touchPoints: points.map(([x, y, id]) => ({ x, y, id, radiusX: 1, radiusY: 1, force: 0.5 })),
  });
}

const near = (a, b, eps = 0.003) => Math.abs(a - b) <= eps;


module.exports = { useBrowser, openPhone, NO_RTC, pictureShown, status, touch, near };
