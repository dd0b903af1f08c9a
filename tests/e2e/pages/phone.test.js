'use strict';
// The phone page's connection and video in Chromium's mobile emulation against the fake hub.

const test = require('node:test');
const assert = require('node:assert/strict');
const { FakeServer, TEST_KEY, WAIT_MS } = require('./harness');
const { useBrowser, openPhone, NO_RTC, pictureShown, status, touch } = require('./phone_util');

const browser = useBrowser();

test('registers, reports the whole screen in device pixels and shows the MJPEG picture', async (t) => {
  const { srv, page } = await openPhone(t, { init: NO_RTC });
  const reg = await srv.message('register-mobile');
  const info = await srv.message('device-info');
  assert.equal(reg.conn, info.conn);
  assert.equal(info.msg.screenW, 1170);
  assert.equal(info.msg.screenH, 2532);
  assert.equal(typeof info.msg.refreshHz, 'number');
  await pictureShown(page);
  const src = await page.evaluate(() => document.getElementById('stream').getAttribute('src'));
  assert.match(src, new RegExp(`^/stream\\?key=${TEST_KEY}&t=\\d+$`));
});

test('the device report is the whole screen at a pixel ratio capped at 3', async (t) => {
  for (const [scale, w, h] of [[3.5, 1170, 2532], [2, 780, 1688]]) {
    const srv = await new FakeServer().start();
    const ctx = await browser().newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: scale, isMobile: true, hasTouch: true });
    const page = await ctx.newPage();
    await page.goto(`${srv.url}/mobile?key=${TEST_KEY}`);
    const info = await srv.message('device-info');
    assert.deepEqual([info.msg.screenW, info.msg.screenH], [w, h], `scale ${scale}`);
    await ctx.close();
    await srv.close();
  }
});

test('a browser without RTCPeerConnection shows the notice once and plays MJPEG', async (t) => {
  const { srv, page } = await openPhone(t, { init: NO_RTC, locale: 'en-US', server: (s) => { s.stream.webrtc = true; } });
  await pictureShown(page);
  const notice = await page.evaluate(() => document.getElementById('rtc-notice').innerText);
  assert.match(notice, /Switching to the classic mode \(MJPEG\)/);
  assert.match(notice, /This browser does not support WebRTC/);
  assert.equal(srv.messages.filter((m) => m.msg.type === 'webrtc-offer').length, 0);
  // A later stream-ready (a rotation) reopens MJPEG and shows no second notice.
  await page.evaluate(() => { document.getElementById('rtc-notice').classList.remove('visible'); });
  const opened = srv.streamRequests;
  srv.toPhones({ type: 'stream-ready', url: '/stream', rotated: false, webrtc: true });
  await srv.until(() => srv.streamRequests > opened, 'the stream opened anew');
  assert.equal(await page.evaluate(() => document.getElementById('rtc-notice').classList.contains('visible')), false);
});

test('with WebRTC offered it sends a complete receive-only offer and falls back to MJPEG after 6 s without a picture', async (t) => {
  const { srv, page } = await openPhone(t, { locale: 'en-US', server: (s) => { s.stream.webrtc = true; } });
  const offer = await srv.message('webrtc-offer');
  assert.match(offer.msg.sdp, /m=video .*\r\n/);
  assert.match(offer.msg.sdp, /a=recvonly/);
  assert.match(offer.msg.sdp, /m=application .*webrtc-datachannel/);
  assert.equal(await status(page), 'Connecting to the video…');
  const started = Date.now();
  await pictureShown(page);
  const waited = Date.now() - started;
  assert.ok(waited > 4000, `fell back after ${waited} ms`);
  const notice = await page.evaluate(() => document.getElementById('rtc-notice').innerText);
  assert.match(notice, /Could not connect over WebRTC/);
  // WebRTC stays off for the page's life.
  const from = srv.messages.length;
  const opened = srv.streamRequests;
  srv.toPhones({ type: 'stream-ready', url: '/stream', rotated: false, webrtc: true });
  await srv.until(() => srv.streamRequests > opened, 'the stream opened anew');
  assert.equal(srv.messages.slice(from).filter((m) => m.msg.type === 'webrtc-offer').length, 0);
});

test('webrtc-error without a text falls back with the translated "unknown"', async (t) => {
  const { srv, page } = await openPhone(t, { locale: 'ko-KR', server: (s) => { s.stream.webrtc = true; } });
  await srv.message('webrtc-offer');
  srv.toPhones({ type: 'webrtc-error' });
  await pictureShown(page);
  const reason = await page.evaluate(() => document.querySelector('#rtc-notice small').textContent);
  assert.equal(reason, 'WebRTC를 사용할 수 없습니다(알 수 없음)');
});

test('a display that is being prepared keeps the splash and asks again after 2 s', async (t) => {
  const { srv, page } = await openPhone(t, { init: NO_RTC, locale: 'en-US', server: (s) => { s.setupReady = false; } });
  await srv.message('device-info');
  await page.waitForFunction(() => document.getElementById('status-text').textContent.startsWith('The PC is preparing'), null, { timeout: WAIT_MS });
  const first = srv.messages.length;
  srv.setupReady = true;
  await srv.message('device-info', first);
  await pictureShown(page);
});

test('a failed set-up and a display error show their texts as errors', async (t) => {
  const { srv, page } = await openPhone(t, { init: NO_RTC, locale: 'en-US', server: (s) => { s.setupReady = false; } });
  await srv.message('device-info');
  srv.toPhones({ type: 'vd-error', error: 'x', preparing: false, failed: '仮想ディスプレイを作成できませんでした' });
  await page.waitForFunction(() => document.getElementById('status-text').textContent.includes('Could not create the virtual display'), null, { timeout: WAIT_MS });
  assert.equal(await status(page), 'The PC could not get ready (Could not create the virtual display). Check the Quillmar window on the PC.');
  assert.ok(await page.evaluate(() => document.getElementById('spinner').classList.contains('err')));
  srv.toPhones({ type: 'vd-error', error: '1170x2532 は最大解像度 1024 を超えています' });
  await page.waitForFunction(() => document.getElementById('status-text').textContent.startsWith('Virtual display error'), null, { timeout: WAIT_MS });
  // A text from the program with its values filled in finds its key.
  assert.equal(await status(page), 'Virtual display error: 1170x2532 is larger than the maximum resolution, 1024');
});

test('a lost connection reconnects after 3 s and touch works again, even with a finger down when it went', async (t) => {
  const { srv, page } = await openPhone(t, { init: NO_RTC, locale: 'en-US' });
  await pictureShown(page);
  const finger = await touch(page);
  let from = srv.messages.length;
  await finger('touchStart', [[200, 400, 1]]);
  await srv.until(() => srv.pointers(from).length >= 1, 'the down');
  srv.dropSockets();
  await page.waitForFunction(() => document.getElementById('status-text').textContent === 'Disconnected. Reconnecting…', null, { timeout: WAIT_MS });
  await finger('touchEnd', []);  // lifted while nothing is shown
  const regs = () => srv.messages.filter((m) => m.msg.type === 'register-mobile').length;
  await srv.until(() => regs() >= 2, 'the second registration');
  await pictureShown(page);
  from = srv.messages.length;
  await finger('touchStart', [[100, 100, 2]]);
  await finger('touchEnd', []);
  await srv.until(() => srv.pointers(from).length >= 2, 'a tap after the reconnect');
  assert.deepEqual(srv.pointers(from).map((p) => p.phase), ['down', 'up']);
});

test('a changed key (403) stops the page for good', async (t) => {
  const { srv, page } = await openPhone(t, { init: NO_RTC, locale: 'en-US' });
  await pictureShown(page);
  srv.keyValid = false;
  srv.dropSockets();
  await page.waitForFunction(() => document.getElementById('status-text').textContent.startsWith('The connection key has changed'), null, { timeout: WAIT_MS });
  assert.ok(await page.evaluate(() => document.getElementById('spinner').classList.contains('err')));
  assert.equal(await page.evaluate(() => document.getElementById('stream').hasAttribute('src')), false);
  const conns = srv.conns.length;
  srv.keyValid = true;  // even a server that would take it again is not tried
  await new Promise((r) => setTimeout(r, 3800));
  assert.equal(srv.conns.length, conns);
});


test('the extension contract sends "ext" messages, hands those of its id to its handlers and calls keyed routes', async (t) => {
  const { srv, page } = await openPhone(t, { init: NO_RTC });
  await srv.message('register-mobile');
  const from = srv.messages.length;
  await page.evaluate(() => {
    window.got = [];
    window.quillExt.on('pad', (m) => window.got.push(m.value));
    window.quillExt.on('pad', () => { throw new Error('a broken handler'); });
    window.quillExt.send('pad', { value: 1, type: 'not-ext' });
  });
  const sent = await srv.message('ext', from);
  assert.deepEqual(sent.msg, { value: 1, type: 'ext', ext: 'pad' });
  // In order on one socket: once "pad" is handled, "other" was passed over.
  srv.toPhones({ type: 'ext', ext: 'other', value: 3 });
  srv.toPhones({ type: 'ext', ext: 'pad', value: 2 });
  await page.waitForFunction(() => window.got.length > 0, null, { timeout: WAIT_MS });
  assert.deepEqual(await page.evaluate(() => window.got), [2]);
  assert.deepEqual(await page.evaluate(() => [window.quillExt.lang, window.quillExt.os]), ['ja', 'linux']);
  // Extensions call the keyed routes with the page's key.
  assert.equal(await page.evaluate(async () => (await window.quillApi('/api/state', { cache: 'no-store' })).status), 200);
});
