'use strict';
// Our WebRTC peer (rtc_peer_main.cpp, with the real H.264 encoder) against
// Debian's Chromium offering as the phone page does: receive-only video and
// the "ctl" data channel, all candidates in the offer. Runs inside a
// loopback-only network namespace (see CMakeLists.txt).

const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const os = require('node:os');
const { execFileSync } = require('node:child_process');
const { chromium } = require('playwright-core');
const { PeerProgram, CHROMIUM_ARGS, WAIT_MS } = require('./peer_program');

// The phone's side, kept as small as the phone page's WebRTC part.
const PAGE = `<!doctype html><meta charset="utf-8"><title>rtc</title><video id="v" muted playsinline></video>
<script>
window.pcs = {};
window.offer = async (name, codec) => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  window.pcs[name] = pc;
  const tr = pc.addTransceiver('video', { direction: 'recvonly' });
  if (codec) {
    const all = RTCRtpReceiver.getCapabilities('video').codecs;
    tr.setCodecPreferences(all.filter((c) => c.mimeType === codec));
  }
  pc.ctl = pc.createDataChannel('ctl', { ordered: true });
  // As the phone page does: a picture-loss report of the decoder asks for a keyframe on "ctl".
  let pli = 0;
  setInterval(async () => {
    for (const s of (await pc.getStats()).values()) {
      if (s.type === 'inbound-rtp' && s.pliCount > pli) {
        pli = s.pliCount;
        if (pc.ctl.readyState === 'open') pc.ctl.send(JSON.stringify({ type: 'keyframe' }));
      }
    }
  }, 1000);
  pc.ontrack = (ev) => { const v = document.getElementById('v'); v.srcObject = new MediaStream([ev.track]); v.play(); };
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') resolve(); });
  });
  return pc.localDescription.sdp;
};
window.answer = (name, sdp) => window.pcs[name].setRemoteDescription({ type: 'answer', sdp });
window.state = (name) => window.pcs[name].connectionState;
window.channelOpen = (name) => window.pcs[name].ctl.readyState === 'open';
window.send = (name, text) => window.pcs[name].ctl.send(text);
window.sendBytes = (name, text) => window.pcs[name].ctl.send(new TextEncoder().encode(text));
window.video = async (name) => {
  const stats = await window.pcs[name].getStats();
  for (const s of stats.values()) {
    if (s.type === 'inbound-rtp' && s.kind === 'video') {
      return { framesDecoded: s.framesDecoded || 0, keyFramesDecoded: s.keyFramesDecoded || 0,
        frameWidth: s.frameWidth || 0, codec: stats.get(s.codecId) && stats.get(s.codecId).mimeType,
        packetsLost: s.packetsLost || 0, packetsReceived: s.packetsReceived || 0 };
    }
  }
  return { framesDecoded: 0, keyFramesDecoded: 0, frameWidth: 0 };
};
</script>`;

// Polls fn() in the page until it gives a truthy value; a time-out shows
// the peer program's log.
async function poll(fn, what, ms = WAIT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) {
      throw new Error(`timed out waiting for ${what}` + (peer ? `\n--- peer log ---\n${peer.log.slice(-8000)}` : ''));
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

function videoSection(sdp) {
  const m = sdp.split('\r\n').find((l) => l.startsWith('m=video'));
  return m.split(' ').slice(3);
}

let browser;
let server;
let origin;
let peer;

test.before(async () => {
  assert.deepEqual(Object.keys(os.networkInterfaces()), ['lo'], 'runs only in a loopback-only network namespace');
  assert.ok(process.env.QM_RTC_PEER, 'QM_RTC_PEER names the peer program');
  server = http.createServer((req, res) => { res.setHeader('content-type', 'text/html'); res.end(PAGE); });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({ executablePath: process.env.QM_CHROMIUM || '/usr/bin/chromium', headless: true,
    args: CHROMIUM_ARGS });
  peer = new PeerProgram();
  await peer.event((e) => e.type === 'ready', 'the peer program');
});

test.after(async () => {
  if (browser) await browser.close();
  if (peer) await peer.stop();
  if (server) server.close();
});

async function phonePage() {
  const ctx = await browser.newContext();
  // With the permission Chromium offers its 127.0.0.1 host candidate.
  await ctx.grantPermissions(['camera', 'microphone'], { origin });
  const page = await ctx.newPage();
  await page.goto(origin + '/');
  return { ctx, page };
}

test('H.264 only, frames decode, the control channel reaches the hub and asks for keyframes', async () => {
  const { ctx, page } = await phonePage();
  try {
    const offer = await page.evaluate(() => window.offer('a'));
    const reply = await peer.answer('p1', offer);
    assert.equal(reply.type, 'answer', reply.error);
    // The video section answers one payload type, H.264, plus its repair stream.
    const pts = videoSection(reply.sdp);
    const maps = reply.sdp.split('\r\n').filter((l) => l.startsWith('a=rtpmap:'));
    const h264 = maps.filter((l) => l.includes(' H264/90000'));
    assert.equal(h264.length, 1, reply.sdp);
    assert.ok(maps.every((l) => l.includes(' H264/90000') || l.includes(' rtx/90000')), reply.sdp);
    assert.equal(pts[0], h264[0].split(':')[1].split(' ')[0]);
    assert.match(reply.sdp, /a=sendonly/);
    assert.match(reply.sdp, /a=extmap:\d+ http:\/\/www\.webrtc\.org\/experiments\/rtp-hdrext\/playout-delay/);
    assert.match(reply.sdp, /a=candidate:/);

    await page.evaluate((sdp) => window.answer('a', sdp), reply.sdp);
    await poll(() => page.evaluate(() => window.state('a') === 'connected'), 'connected');
    const v = await poll(async () => {
      const s = await page.evaluate(() => window.video('a'));
      return s.framesDecoded >= 30 && s;
    }, '30 decoded frames');
    assert.equal(v.frameWidth, 640);
    assert.equal(v.codec, 'video/H264');
    await peer.until(() => peer.log.includes('rtc[p1]: つながりました'), 'the connected line');

    // Touches on "ctl" reach the hub unchanged, text or binary.
    await poll(() => page.evaluate(() => window.channelOpen('a')), 'ctl open');
    const down = { type: 'pointer', x: 0.25, y: 0.5, phase: 'down' };
    await page.evaluate((m) => window.send('a', JSON.stringify(m)), down);
    const hub1 = await peer.event((e) => e.type === 'hub' && e.id === 'p1', 'a pointer at the hub');
    assert.deepEqual(hub1.value, down);
    const up = { type: 'pointer', x: 0.25, y: 0.5, phase: 'up' };
    await page.evaluate((m) => window.sendBytes('a', JSON.stringify(m)), up);
    const hub2 = await peer.event((e) => e.type === 'hub' && e.id === 'p1' && e.value.phase === 'up', 'binary pointer');
    assert.deepEqual(hub2.value, up);

    // A keyframe request on the channel gives the phone a keyframe, and
    // does not reach the hub.
    const before = (await page.evaluate(() => window.video('a'))).keyFramesDecoded;
    await page.evaluate(() => window.send('a', JSON.stringify({ type: 'keyframe' })));
    await poll(async () => (await page.evaluate(() => window.video('a'))).keyFramesDecoded > before, 'a new keyframe');
    assert.equal(peer.events.filter((e) => e.type === 'hub' && e.value.type === 'keyframe').length, 0);

    // The phone's session ends: the peer goes and the hub's queue closes.
    peer.send({ cmd: 'close', id: 'p1' });
    await peer.event((e) => e.type === 'hub-closed' && e.id === 'p1', 'the hub queue to close');
    await peer.until(() => peer.log.includes('rtc[p1]: 切断'), 'the disconnect line');
  } finally {
    await ctx.close();
  }
});

test('an offer without H.264 is refused', async () => {
  const { ctx, page } = await phonePage();
  try {
    const offer = await page.evaluate(() => window.offer('vp8', 'video/VP8'));
    assert.doesNotMatch(offer, /H264/);
    const reply = await peer.answer('p2', offer);
    assert.equal(reply.type, 'error');
    assert.equal(reply.error, 'ブラウザが H.264 を受けられません');
  } finally {
    await ctx.close();
  }
});

test('a second offer from the same phone replaces the first', async () => {
  const { ctx, page } = await phonePage();
  try {
    const first = await peer.answer('p3', await page.evaluate(() => window.offer('one')));
    assert.equal(first.type, 'answer', first.error);
    await page.evaluate((sdp) => window.answer('one', sdp), first.sdp);
    await poll(async () => (await page.evaluate(() => window.video('one'))).framesDecoded > 5, 'frames on the first');

    const second = await peer.answer('p3', await page.evaluate(() => window.offer('two')));
    assert.equal(second.type, 'answer', second.error);
    await peer.until(() => peer.log.includes('rtc[p3]: 切断'), 'the first peer to end');
    await page.evaluate((sdp) => window.answer('two', sdp), second.sdp);
    await poll(async () => (await page.evaluate(() => window.video('two'))).framesDecoded > 10, 'frames on the second');
    // The first one gets nothing more.
    const stalled = (await page.evaluate(() => window.video('one'))).framesDecoded;
    await new Promise((r) => setTimeout(r, 500));
    assert.ok((await page.evaluate(() => window.video('one'))).framesDecoded - stalled <= 1);
    assert.equal(peer.log.split('rtc[p3]: 切断').length - 1, 1);
    peer.send({ cmd: 'close', id: 'p3' });
    await peer.event((e) => e.type === 'closed' && e.id === 'p3', 'close');
  } finally {
    await ctx.close();
  }
});

// A weak link (1 Mbit/s, as a far Wi-Fi carries): Chromium's transport-wide
// feedback brings the encoder's rate under what the link carries, so the
// pictures keep coming and next to nothing is lost once it has settled. At
// the encoder's 8 Mbit/s the link would drop most of every picture.
test('on a weak link the rate comes down to what the link carries and pictures keep coming', async () => {
  const LINK_BPS = 1_000_000;
  execFileSync('ip', ['link', 'set', 'lo', 'mtu', '1500']);
  execFileSync('tc', ['qdisc', 'replace', 'dev', 'lo', 'root', 'tbf', 'rate', '1mbit', 'burst', '32kb', 'latency', '50ms']);
  peer.send({ cmd: 'noise', on: true });
  const { ctx, page } = await phonePage();
  try {
    const reply = await peer.answer('p4', await page.evaluate(() => window.offer('weak')));
    assert.equal(reply.type, 'answer', reply.error);
    assert.match(reply.sdp, /a=rtcp-fb:\d+ transport-cc/);
    await page.evaluate((sdp) => window.answer('weak', sdp), reply.sdp);
    await poll(() => page.evaluate(() => window.state('weak') === 'connected'), 'connected');
    await poll(async () => (await page.evaluate(() => window.video('weak'))).framesDecoded > 0, 'a first picture');
    const rate = async () => {
      const from = peer.events.length;
      peer.send({ cmd: 'rate' });
      return (await peer.until(() => peer.events.slice(from).find((e) => e.type === 'rate'), 'the rate')).limit;
    };
    // Settled: under the link for a second and more.
    let under = 0;
    await poll(async () => {
      under = (await rate()) < LINK_BPS ? under + 1 : 0;
      return under >= 10;
    }, 'the rate under the link', 20000);
    const a = await page.evaluate(() => window.video('weak'));
    await new Promise((r) => setTimeout(r, 3000));
    const b = await page.evaluate(() => window.video('weak'));
    const lost = b.packetsLost - a.packetsLost;
    const received = b.packetsReceived - a.packetsReceived;
    // How many a second is a figure of the machine (node bench/rtc/latency.js --link 1mbit).
    assert.ok(b.framesDecoded > a.framesDecoded, `${b.framesDecoded - a.framesDecoded} pictures in 3 s`);
    assert.ok(lost <= received / 50, `${lost} of ${lost + received} packets lost in 3 s`);
    const limit = await rate();
    assert.ok(limit >= 250_000 && limit < LINK_BPS, `the rate is ${limit}`);
    peer.send({ cmd: 'close', id: 'p4' });
    await peer.event((e) => e.type === 'closed' && e.id === 'p4', 'close');
  } finally {
    peer.send({ cmd: 'noise', on: false });
    execFileSync('tc', ['qdisc', 'del', 'dev', 'lo', 'root']);
    await ctx.close();
  }
});
