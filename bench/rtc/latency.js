'use strict';
// Latency of the WebRTC path, encoder input to decoded frame in Chromium:
// the peer program (tests/e2e/rtc/rtc_peer_main.cpp --mark) numbers every
// picture in its top-left corner and prints when it hands it to the H.264
// encoder; the page reads the number of each frame it presents
// (requestVideoFrameCallback) and notes the time. Both clocks are this
// machine's. Rounds alternate with and without the playout-delay extension
// (removed from the offer for the "without" rounds).
//
//   QM_RTC_PEER=build/tests/rtc_peer_e2e QUILLMAR_RTC_LOOPBACK=1 \
//     unshare -n sh -c 'ip link set lo up && node bench/rtc/latency.js [--size 1920x1080] [--fps 60] [--frames 300] [--rounds 3] [--link 1mbit]'
//
// --link holds the loopback link to that rate (tc tbf, as the browser test's
// weak link) with a noisy picture, and each round also says how many pictures
// a second were presented: the figure for a weak link, which the test leaves
// to this benchmark.

const http = require('node:http');
const os = require('node:os');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { PeerProgram, CHROMIUM_ARGS } = require(path.join(__dirname, '../../tests/e2e/rtc/peer_program'));
const { stats, describe } = require('./stats');

function arg(name, def) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : def;
}
const SIZE = arg('--size', '1920x1080');
const FPS = Number(arg('--fps', '60'));
const FRAMES = Number(arg('--frames', '300'));
const ROUNDS = Number(arg('--rounds', '3'));
const LINK = arg('--link', '');
const BITS = 10;
const BLOCK = 16;

const PAGE = `<!doctype html><meta charset="utf-8"><video id="v" muted playsinline autoplay></video>
<canvas id="c" width="${BITS * BLOCK}" height="${BLOCK}"></canvas>
<script>
window.seen = [];
window.run = async (strip) => {
  const pc = new RTCPeerConnection({ iceServers: [] });
  window.pc = pc;
  pc.addTransceiver('video', { direction: 'recvonly' });
  pc.createDataChannel('ctl');
  const v = document.getElementById('v');
  const g = document.getElementById('c').getContext('2d', { willReadFrequently: true });
  pc.ontrack = (ev) => {
    v.srcObject = new MediaStream([ev.track]);
    const onFrame = (now, meta) => {
      g.drawImage(v, 0, 0, ${BITS * BLOCK}, ${BLOCK}, 0, 0, ${BITS * BLOCK}, ${BLOCK});
      const d = g.getImageData(0, 0, ${BITS * BLOCK}, ${BLOCK}).data;
      let n = 0;
      for (let b = 0; b < ${BITS}; b++) {
        const i = ((${BLOCK} / 2) * ${BITS * BLOCK} + b * ${BLOCK} + ${BLOCK} / 2) * 4;
        if (d[i] > 128) n |= 1 << b;
      }
      window.seen.push({ n, t: performance.timeOrigin + meta.presentationTime });
      v.requestVideoFrameCallback(onFrame);
    };
    v.requestVideoFrameCallback(onFrame);
    v.play();
  };
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((resolve) => {
    if (pc.iceGatheringState === 'complete') return resolve();
    pc.addEventListener('icegatheringstatechange', () => { if (pc.iceGatheringState === 'complete') resolve(); });
  });
  let sdp = pc.localDescription.sdp;
  if (strip) sdp = sdp.split('\\r\\n').filter((l) => !l.includes('playout-delay')).join('\\r\\n');
  return sdp;
};
window.answer = (sdp) => window.pc.setRemoteDescription({ type: 'answer', sdp });
</script>`;

async function round(browser, origin, painted, strip, id) {
  const ctx = await browser.newContext();
  await ctx.grantPermissions(['camera', 'microphone'], { origin });
  const page = await ctx.newPage();
  await page.goto(origin + '/');
  const offer = await page.evaluate((s) => window.run(s), strip);
  const reply = await peer.answer(id, offer);
  if (reply.type !== 'answer') throw new Error(reply.error);
  await page.evaluate((sdp) => window.answer(sdp), reply.sdp);
  // Let the first keyframe settle, then measure.
  await page.waitForFunction(() => window.seen.length > 30, null, { timeout: 20000 });
  await page.evaluate(() => { window.seen = []; });
  await page.waitForFunction((n) => window.seen.length >= n, FRAMES, { timeout: 60000 });
  const seen = await page.evaluate(() => window.seen);
  peer.send({ cmd: 'close', id });
  await ctx.close();
  const span = (seen[seen.length - 1].t - seen[0].t) / 1000;
  const fps = span > 0 ? (seen.length - 1) / span : 0;
  const lat = [];
  for (const f of seen) {
    // The latest picture with that number handed over before the frame showed.
    const p = painted.get(f.n);
    if (!p) continue;
    let best = null;
    for (const t of p) if (t <= f.t && (best === null || t > best)) best = t;
    if (best !== null && f.t - best < 1000) lat.push(f.t - best);
  }
  return { latency: stats(lat), fps };
}

let peer;

async function main() {
  if (Object.keys(os.networkInterfaces()).join() !== 'lo') {
    throw new Error('run inside a loopback-only network namespace (unshare -n)');
  }
  const painted = new Map();
  peer = new PeerProgram(['--mark', '--size', SIZE, '--fps', String(FPS)], (e) => {
    if (e.type !== 'painted') return false;
    if (!painted.has(e.n)) painted.set(e.n, []);
    const list = painted.get(e.n);
    list.push(e.t);
    if (list.length > 4) list.shift();
    return true;
  });
  await peer.event((e) => e.type === 'ready', 'the peer program');
  const server = http.createServer((req, res) => { res.setHeader('content-type', 'text/html'); res.end(PAGE); });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({ executablePath: process.env.QM_CHROMIUM || '/usr/bin/chromium',
    headless: true, args: CHROMIUM_ARGS });
  if (LINK) {
    execFileSync('ip', ['link', 'set', 'lo', 'mtu', '1500']);
    execFileSync('tc', ['qdisc', 'replace', 'dev', 'lo', 'root', 'tbf', 'rate', LINK, 'burst', '32kb', 'latency', '50ms']);
    peer.send({ cmd: 'noise', on: true });
  }
  console.log(`WebRTC latency, encoder input to presented frame, ${SIZE} at ${FPS} fps, ${FRAMES} frames a round (ms)` +
              (LINK ? `, a ${LINK} link, a noisy picture` : ''));
  for (let r = 0; r < ROUNDS; r++) {
    for (const strip of [false, true]) {
      const s = await round(browser, origin, painted, strip, `bench${r}${strip ? 'n' : 'p'}`);
      console.log(`round ${r + 1} ${strip ? 'without' : 'with   '} playout-delay: ${describe(s.latency)}; ` +
                  `${s.fps.toFixed(1)} pictures a second`);
    }
  }
  await browser.close();
  server.close();
  await peer.stop();
}

main().catch(async (e) => {
  console.error(e.stack || e);
  if (peer) console.error(peer.log.slice(-4000));
  if (peer) await peer.stop();
  process.exit(1);
});
