'use strict';
// The phone page over WebRTC against the real program: H.264 from the
// captured virtual display decodes in Chromium, and a "pointer" on the "ctl"
// data channel moves the X pointer. Runs inside a loopback-only network
// namespace (see CMakeLists.txt).

const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const { phoneContext } = require('../pages/harness');
const { useProgram, mouse, poll, SPY, WAIT_MS } = require('./program');

const RTC_ARGS = ['--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'];

test.before(() => {
  assert.deepEqual(Object.keys(os.networkInterfaces()), ['lo'], 'runs only in a loopback-only network namespace');
});
const world = useProgram({ display: 'xorg', quillmar: { env: { QUILLMAR_RTC_LOOPBACK: '1' } }, browserArgs: RTC_ARGS });

async function video(page) {
  return page.evaluate(async () => {
    const pc = window.spy.pcs.at(-1);
    if (!pc) return null;
    for (const s of (await pc.getStats()).values()) {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        return { framesDecoded: s.framesDecoded || 0, frameWidth: s.frameWidth || 0, frameHeight: s.frameHeight || 0 };
      }
    }
    return null;
  });
}

test('the phone gets an answer, decodes H.264 of the display and drives the X pointer over "ctl"', async (t) => {
  const ctx = await phoneContext(world.browser, { locale: 'en-US' });
  t.after(() => ctx.close());
  await ctx.grantPermissions(['camera', 'microphone'], { origin: world.q.url });
  await ctx.addInitScript(SPY);
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(world.q.phoneUrl());

  const answer = await poll(() => page.evaluate(() => window.spy.hub.find((m) => m.type === 'webrtc-answer' || m.type === 'webrtc-error')),
    'the answer').catch((e) => { throw new Error(`${e.message}\n${world.q.log.slice(-3000)}`); });
  assert.equal(answer.type, 'webrtc-answer', JSON.stringify(answer));
  assert.match(answer.sdp, /H264\/90000/);

  const vd = await world.q.until(async () => {
    const r = await world.q.request('GET', '/api/displays');
    return r.status === 200 && r.json.find((d) => d.isVirtual && d.width === 2532);
  }, 'the phone-sized virtual display');
  const first = await poll(async () => { const v = await video(page); return v && v.framesDecoded > 0 && v; }, 'a decoded frame');
  const later = await poll(async () => { const v = await video(page); return v && v.framesDecoded > first.framesDecoded + 5 && v; },
    'frames to keep coming');
  assert.equal(later.frameWidth, vd.width, JSON.stringify(later));
  assert.equal(later.frameHeight, vd.height, JSON.stringify(later));
  await page.waitForFunction(() => document.getElementById('stream-video').classList.contains('visible'), null, { timeout: WAIT_MS });
  assert.equal(await page.evaluate(() => document.getElementById('stream').hasAttribute('src')), false, 'no MJPEG fall-back');

  // A pointer on the page's own control channel lands on the virtual display.
  await poll(() => page.evaluate(() => window.spy.channels.some((c) => c.label === 'ctl' && c.readyState === 'open')), 'ctl open');
  const send = (m) => page.evaluate((msg) => window.spy.channels.find((c) => c.label === 'ctl').send(JSON.stringify(msg)), m);
  await send({ type: 'pointer', x: 0.25, y: 0.75, phase: 'down', pointerType: 'touch', pressure: 0.5 });
  await send({ type: 'pointer', x: 0.25, y: 0.75, phase: 'up', pointerType: 'touch', pressure: 0 });
  const want = { x: vd.x + Math.round(vd.width * 0.25), y: vd.y + Math.round(vd.height * 0.75) };
  await poll(() => {
    const m = mouse(world.x);
    return Math.abs(m.x - want.x) <= 2 && Math.abs(m.y - want.y) <= 2;
  }, `the pointer at ${JSON.stringify(want)}`).catch((e) => { throw new Error(`${e.message}; it is at ${JSON.stringify(mouse(world.x))}`); });
  assert.deepEqual(errors, []);
});

// The page's receive-only video offered as VP8 only, as a browser without H.264 would.
const VP8_ONLY = () => {
  const add = RTCPeerConnection.prototype.addTransceiver;
  RTCPeerConnection.prototype.addTransceiver = function (...args) {
    const tr = add.apply(this, args);
    if (args[0] === 'video') {
      tr.setCodecPreferences(RTCRtpReceiver.getCapabilities('video').codecs.filter((c) => c.mimeType === 'video/VP8'));
    }
    return tr;
  };
};

test('an offer without H.264 gets the refusal and the page falls back to MJPEG', async (t) => {
  const ctx = await phoneContext(world.browser, { locale: 'en-US' });
  t.after(() => ctx.close());
  await ctx.grantPermissions(['camera', 'microphone'], { origin: world.q.url });
  await ctx.addInitScript(VP8_ONLY);
  await ctx.addInitScript(SPY);
  const page = await ctx.newPage();
  await page.goto(world.q.phoneUrl());
  const reply = await poll(() => page.evaluate(() => window.spy.hub.find((m) => m.type === 'webrtc-answer' || m.type === 'webrtc-error')),
    'the reply to the offer');
  assert.deepEqual(reply, { type: 'webrtc-error', error: 'ブラウザが H.264 を受けられません' });
  await page.waitForFunction(() => document.getElementById('stream').classList.contains('visible') &&
    document.getElementById('overlay').classList.contains('hidden'), null, { timeout: WAIT_MS });
  assert.ok(await page.evaluate(() => document.getElementById('rtc-notice').classList.contains('visible')));
  await poll(() => page.evaluate(() => document.getElementById('stream').naturalWidth > 0), 'an MJPEG picture');
});
