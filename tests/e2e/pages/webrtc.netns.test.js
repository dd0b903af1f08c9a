'use strict';
// The phone page's WebRTC path against a second page of the same Chromium
// acting as the computer's peer: a canvas track answered for the phone's
// receive-only offer, and the "ctl" data channel. Runs inside a loopback-only
// network namespace (see CMakeLists.txt), so no packet leaves the machine.

const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const { FakeServer, TEST_KEY, launchBrowser, phoneContext, WAIT_MS } = require('./harness');

const RTC_ARGS = ['--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--use-fake-ui-for-media-stream'];

let browser;
test.before(async () => {
  const names = Object.keys(os.networkInterfaces());
  assert.deepEqual(names, ['lo'], 'WebRTC tests run only in a loopback-only network namespace (unshare -n)');
  browser = await launchBrowser(RTC_ARGS);
});
test.after(async () => { if (browser) await browser.close(); });

// The computer's side: answers an offer with a 640 x 360 canvas track and
// records what arrives on the data channel.
async function computerPeer(ctx, url) {
  const page = await ctx.newPage();
  await page.goto(url + '/api/none');  // same origin, so permissions apply
  await page.evaluate(() => {
    window.received = [];
    const canvas = document.createElement('canvas');
    canvas.width = 640;
    canvas.height = 360;
    const g = canvas.getContext('2d');
    let n = 0;
    setInterval(() => {
      n += 1;
      g.fillStyle = `hsl(${(n * 7) % 360} 80% 50%)`;
      g.fillRect(0, 0, 640, 360);
      g.fillStyle = '#fff';
      g.fillRect((n * 5) % 600, 150, 40, 40);
    }, 33);
    window.track = canvas.captureStream(30).getVideoTracks()[0];
    window.answer = async (sdp) => {
      if (window.pc) window.pc.close();
      const pc = new RTCPeerConnection({ iceServers: [] });
      window.pc = pc;
      pc.ondatachannel = (ev) => {
        window.label = ev.channel.label;
        ev.channel.onmessage = (m) => window.received.push(JSON.parse(m.data));
      };
      await pc.setRemoteDescription({ type: 'offer', sdp });
      const tr = pc.getTransceivers()[0];
      tr.direction = 'sendonly';
      await tr.sender.replaceTrack(window.track);
      await pc.setLocalDescription(await pc.createAnswer());
      await new Promise((resolve) => {
        if (pc.iceGatheringState === 'complete') return resolve();
        pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') resolve(); });
        setTimeout(resolve, 3000);
      });
      return pc.localDescription.sdp;
    };
  });
  return page;
}

// A phone page whose picture came over WebRTC from `computerPeer`; `init`
// runs in the phone page before its script.
async function watchingPhone(t, init) {
  const srv = await new FakeServer().start();
  srv.stream.webrtc = true;
  const ctx = await phoneContext(browser, { locale: 'en-US' });
  await ctx.grantPermissions(['camera', 'microphone'], { origin: srv.url });
  const computer = await computerPeer(ctx, srv.url);
  srv.onOffer = async (conn, sdp) => {
    const answer = await computer.evaluate((s) => window.answer(s), sdp);
    conn.ws.send(JSON.stringify({ type: 'webrtc-answer', sdp: answer }));
  };
  const phone = await ctx.newPage();
  if (init) await phone.addInitScript(init);
  const errors = [];
  phone.on('pageerror', (e) => errors.push(e.message));
  t.after(async () => { await ctx.close(); await srv.close(); });
  await phone.goto(`${srv.url}/mobile?key=${TEST_KEY}`);

  await phone.waitForFunction(() => document.getElementById('stream-video').classList.contains('visible') &&
    document.getElementById('overlay').classList.contains('hidden'), null, { timeout: WAIT_MS });
  return { srv, ctx, computer, phone, errors };
}

test('the picture arrives over WebRTC and touches travel on the data channel', async (t) => {
  const { srv, ctx, computer, phone, errors } = await watchingPhone(t);
  const v = await phone.evaluate(() => {
    const el = document.getElementById('stream-video');
    return { w: el.videoWidth, h: el.videoHeight, rotated: el.classList.contains('rotated'), img: document.getElementById('stream').hasAttribute('src') };
  });
  assert.deepEqual(v, { w: 640, h: 360, rotated: true, img: false });
  assert.equal(await computer.evaluate(() => window.label), 'ctl');
  assert.equal(await phone.evaluate(() => document.getElementById('rtc-notice').classList.contains('visible')), false);

  // A tap goes on the data channel, not on "/ws"; geometry follows the video's own size.
  const from = srv.messages.length;
  const cdp = await ctx.newCDPSession(phone);
  const touch = (type, pts) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: pts.map(([x, y]) => ({ x, y, id: 1 })) });
  await touch('touchStart', [[300, 200]]);
  await touch('touchEnd', []);
  await phone.waitForFunction(() => true);
  const got = await computer.waitForFunction(() => window.received.filter((m) => m.type === 'pointer').length >= 2 &&
    window.received.filter((m) => m.type === 'pointer'), null, { timeout: WAIT_MS });
  const [down, up] = await got.jsonValue();
  assert.equal(down.phase, 'down');
  assert.equal(up.phase, 'up');
  // 640 x 360 turned into the 390 x 844 screen: scale min(844/640, 390/360) = 1.083.
  const s = Math.min(844 / 640, 390 / 360);
  assert.ok(Math.abs(down.x - ((200 - 422) / (640 * s) + 0.5)) < 0.004, JSON.stringify(down));
  assert.ok(Math.abs(down.y - (-(300 - 195) / (360 * s) + 0.5)) < 0.004, JSON.stringify(down));
  assert.equal(srv.pointers(from).length, 0, 'nothing went on /ws');

  // A later stream-ready (a rotation) keeps the running connection.
  const offers = srv.messages.filter((m) => m.msg.type === 'webrtc-offer').length;
  srv.toPhones({ type: 'stream-ready', url: '/stream', rotated: true, webrtc: true });
  await phone.waitForFunction(() => !document.getElementById('stream-video').classList.contains('rotated'), null, { timeout: WAIT_MS });
  assert.equal(srv.messages.filter((m) => m.msg.type === 'webrtc-offer').length, offers);
  assert.ok(await phone.evaluate(() => document.getElementById('stream-video').classList.contains('visible')));
  assert.deepEqual(errors, []);
});

test('a phone watching a still desktop over WebRTC keeps its screen on', async (t) => {
  const { phone, errors } = await watchingPhone(t, () => {
    window.lockLog = [];
    const wl = {
      request: async (kind) => {
        window.lockLog.push('request:' + kind);
        const s = new EventTarget();
        s.release = async () => { window.lockLog.push('release'); };
        return s;
      },
    };
    Object.defineProperty(Navigator.prototype, 'wakeLock', { get: () => wl, configurable: true });
  });
  await phone.waitForFunction(() => window.lockLog.join() === 'request:screen', null, { timeout: WAIT_MS });
  // 20 minutes with no touch and no screen change reported: the stream is still open.
  await phone.clock.install();
  await phone.clock.fastForward('20:00');
  await phone.evaluate(() => updateAwake());
  assert.deepEqual(await phone.evaluate(() => window.lockLog), ['request:screen']);
  assert.deepEqual(errors, []);
});

test('an answer that cannot be applied falls back to MJPEG with the reason', async (t) => {
  const srv = await new FakeServer().start();
  srv.stream.webrtc = true;
  srv.onOffer = (conn) => conn.ws.send(JSON.stringify({ type: 'webrtc-answer', sdp: 'v=0\r\nbroken' }));
  const ctx = await phoneContext(browser, { locale: 'en-US' });
  const phone = await ctx.newPage();
  t.after(async () => { await ctx.close(); await srv.close(); });
  await phone.goto(`${srv.url}/mobile?key=${TEST_KEY}`);
  await phone.waitForFunction(() => document.getElementById('stream').classList.contains('visible'), null, { timeout: WAIT_MS });
  const reason = await phone.evaluate(() => document.querySelector('#rtc-notice small').textContent);
  assert.match(reason, /^Cannot use the WebRTC answer \(.+\)$/);
});
