'use strict';
// What the glass-to-glass and cost benchmarks share: the page script that
// reads the painted number from every shown frame, the painter program, the
// phone the page plays, and the programs compared (this build, its fixed-tick
// pacing, and a baseline build of the program as it was).

const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');

const ROOT = path.resolve(__dirname, '../..');

// The command line both benchmarks read (`arg('--name', default)`), and the
// build folder (--build) whose pages and painter they use. Required before the
// test harness, which reads QM_PAGES_DIR.
function arg(name, def) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : def;
}
const BUILD = path.resolve(ROOT, arg('--build', 'build'));
process.env.QM_PAGES_DIR = process.env.QM_PAGES_DIR || path.join(BUILD, 'public');
const PAINTER = process.env.QM_PAINTER || path.join(BUILD, 'bench', 'bench_glass_painter');
const RTC_ARGS = ['--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// In the page: the number in the corner of every shown frame, kept when it
// changes. A frame whose second row is not the first one inverted (a block
// still grey on its way) is not counted as showing anything. A video frame's
// corner is read from its luma plane (VideoFrame copyTo of that rectangle
// only): drawing a 1080p frame into a canvas turns the whole picture into RGB,
// which slows this machine's compositor down. Times are CLOCK_REALTIME ms:
// the page's clock is set against Date.now() first.
const GLASS = ({ bits, block, mode }) => {
  window.glass = { seen: [], frames: 0, torn: 0, stale: 0, skipped: 0 };
  const w = bits * block;
  const h = 2 * block;
  // Date.now() counts whole ms of CLOCK_REALTIME: the mean of its distance
  // from the fine clock, plus half a ms, is the fine clock's offset.
  let sum = 0;
  const N = 2000;
  for (let i = 0; i < N; i++) sum += Date.now() - (performance.timeOrigin + performance.now());
  const offset = sum / N + 0.5;
  const wall = (t) => performance.timeOrigin + t + offset;
  // When the page starts WebRTC (its peer connection is made).
  const PC = window.RTCPeerConnection;
  if (PC) {
    window.RTCPeerConnection = function (...args) {
      if (window.glass.rtcStart === undefined) window.glass.rtcStart = wall(performance.now());
      return new PC(...args);
    };
    window.RTCPeerConnection.prototype = PC.prototype;
  }
  let last = -1;
  let g = null;
  const decode = (at) => {
    let n = 0;
    for (let b = 0; b < bits; b++) {
      const top = at(block / 2, b * block + block / 2) > 128;
      const bottom = at(block + block / 2, b * block + block / 2) > 128;
      if (top === bottom) return -1;
      if (top) n |= 1 << b;
    }
    return n;
  };
  const note = (n, t, extra) => {
    if (window.glass.first === undefined) window.glass.first = t;
    window.glass.frames += 1;
    if (n < 0) {
      window.glass.torn += 1;
    } else if (n !== last) {
      last = n;
      window.glass.seen.push({ n, t, ...extra });
    }
  };
  const fromCanvas = (src, t) => {
    if (!g) {
      const c = document.createElement('canvas');
      c.width = w;
      c.height = h;
      g = c.getContext('2d', { willReadFrequently: true });
    }
    try {
      g.drawImage(src, 0, 0, w, h, 0, 0, w, h);
    } catch {
      return;  // no picture yet
    }
    const d = g.getImageData(0, 0, w, h).data;
    note(decode((y, x) => d[(y * w + x) * 4]), t);
  };
  const luma = new Uint8Array(w * h * 4);
  const fromVideo = async (v, t, extra, mediaTime) => {
    let f;
    try {
      f = new VideoFrame(v);
    } catch {
      return fromCanvas(v, t);
    }
    try {
      // A callback that ran late finds a newer frame in the element than the
      // one it was called for: that one's time would not be its own.
      if (Math.abs(f.timestamp - mediaTime * 1e6) > 1) {
        window.glass.stale += 1;
        return;
      }
      if (!['I420', 'I420A', 'NV12'].includes(f.format)) return fromCanvas(v, t);
      // Planes packed at the rectangle's width: luma comes first.
      await f.copyTo(luma, { rect: { x: 0, y: 0, width: w, height: h } });
      note(decode((y, x) => luma[y * w + x]), t, extra);
    } finally {
      f.close();
    }
  };
  document.addEventListener('DOMContentLoaded', () => {
    if (mode === 'webrtc') {
      const v = document.getElementById('stream-video');
      let presented;
      const onFrame = (now, meta) => {
        v.requestVideoFrameCallback(onFrame);
        // Frames the compositor showed without a callback of their own (the
        // page's thread was late): a change they carried is timed a frame late.
        const afterSkip = presented !== undefined && meta.presentedFrames > presented + 1;
        if (afterSkip) window.glass.skipped += meta.presentedFrames - presented - 1;
        presented = meta.presentedFrames;
        // When the frame's last packet came and when the frame went to the
        // compositor: the sender's part and the receiver's.
        fromVideo(v, wall(meta.presentationTime), {
          received: meta.receiveTime === undefined ? undefined : wall(meta.receiveTime), afterSkip,
        }, meta.mediaTime);
      };
      v.requestVideoFrameCallback(onFrame);
    } else {
      // The animation frame's own time stamp is when the frame began, which
      // can be before the picture arrived: the time of reading it is used.
      // The picture is taken at that time and decoded off the main thread
      // (drawing the <img> itself into a canvas decodes the whole JPEG again
      // on it, 30-40 ms here).
      const img = document.getElementById('stream');
      let busy = false;
      const step = () => {
        requestAnimationFrame(step);
        if (busy || !img.complete || img.naturalWidth === 0) return;
        const t = wall(performance.now());
        busy = true;
        createImageBitmap(img, 0, 0, w, h).then((bm) => {
          fromCanvas(bm, t);
          bm.close();
        }, () => {}).finally(() => { busy = false; });
      };
      requestAnimationFrame(step);
    }
  });
};

// The painter program: paint(x, y, n) resolves with the CLOCK_REALTIME ms at
// which the display server had it.
class Painter {
  constructor(x, vd, painter, { bits, block }) {
    const args = ['--bits', String(bits), '--block', String(block)];
    // On GNOME on Wayland a client cannot draw on the desktop itself: a
    // fullscreen window on the virtual monitor carries the marks.
    this.proc = x.gnome
      ? spawn('/usr/bin/python3', [path.join(__dirname, 'painter_wayland.py'), vd.x, vd.y, vd.width, vd.height, ...args].map(String),
        { env: { ...x.env, GDK_BACKEND: 'wayland', NO_AT_BRIDGE: '1' }, stdio: ['pipe', 'pipe', 'inherit'] })
      : spawn(painter, args, { env: x.env, stdio: ['pipe', 'pipe', 'inherit'] });
    this.waiters = [];
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      const w = this.waiters.shift();
      if (w) w(line);
    });
    this.ready = this.next();
  }

  next() {
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error('the painter does not answer')), 5000);
      this.waiters.push((line) => { clearTimeout(t); resolve(line); });
    });
  }

  // Covers the rectangle with text (a desktop's weight of detail).
  async texture(x, y, w, h) {
    const reply = this.next();
    this.proc.stdin.write(`T ${x} ${y} ${w} ${h}\n`);
    if (!(await reply).startsWith('T ')) throw new Error('the painter did not paint the text');
  }

  // The same text scrolled up by `s` pixels: every picture changes everywhere.
  async scrolled(x, y, w, h, s) {
    const reply = this.next();
    this.proc.stdin.write(`S ${x} ${y} ${w} ${h} ${s}\n`);
    if (!(await reply).startsWith('T ')) throw new Error('the painter did not paint the text');
  }

  // From now on the whole rectangle but the mark changes `fps` times a second.
  async animate(x, y, w, h, fps) {
    const reply = this.next();
    this.proc.stdin.write(`A ${x} ${y} ${w} ${h} ${fps}\n`);
    if (!(await reply).startsWith('A ')) throw new Error('the painter did not start the animation');
  }

  async paint(x, y, n) {
    const reply = this.next();
    this.proc.stdin.write(`${x} ${y} ${n}\n`);
    const [m, t] = (await reply).split(' ');
    if (Number(m) !== n) throw new Error(`the painter painted ${m}, not ${n}`);
    return Number(t);
  }

  stop() { this.proc.stdin.end(); }
}

// A portrait phone whose screen the program turns into a w x h display. The
// page itself is drawn small (180 x 320 at scale 1): without a GPU, drawing
// the turned MJPEG picture into a phone-sized page holds this machine's
// renderer near 10 frames a second (26 at this size), and a phone draws it on
// its GPU. Video frames reach the screen as a layer of their own.
function phoneScreen(w, h) {
  return { screen: { width: h, height: w }, viewport: { width: 180, height: 320 }, scale: 1 };
}

function phoneContextOptions() {
  // The harness's phone, minus the size this benchmark chooses.
  return { isMobile: true, hasTouch: true, locale: 'ja-JP' };
}


// The programs one run compares, each started fresh for every round:
// this build, with --tick its fixed-tick pacing (QUILLMAR_CAPTURE_TICK=1),
// and with --baseline DIR the quillmar of another build directory.
function programs(argv, build) {
  const list = [{ name: 'now', bin: path.join(build, 'bin', 'quillmar'), env: {} }];
  if (argv.includes('--tick')) list.push({ name: 'tick', bin: list[0].bin, env: { QUILLMAR_CAPTURE_TICK: '1' } });
  const i = argv.indexOf('--baseline');
  if (i > 0) list.push({ name: 'before', bin: path.resolve(argv[i + 1], 'bin', 'quillmar'), env: {} });
  return list;
}

// A phone on the program's page in `mode` ('webrtc' or 'mjpeg', which takes
// WebRTC away) whose screen becomes a w x h virtual display; resolves with
// the browser context, the page and the display's rectangle.
async function openPhone(browser, q, [w, h], mode, { bits, block }) {
  const { SPY } = require(path.join(ROOT, 'tests/e2e/program/program'));
  const { NO_RTC } = require(path.join(ROOT, 'tests/e2e/pages/phone_util'));
  const { screen, viewport, scale } = phoneScreen(w, h);
  const ctx = await browser.newContext({ ...phoneContextOptions(), screen, viewport, deviceScaleFactor: scale });
  try {
    if (mode === 'webrtc') {
      await ctx.grantPermissions(['camera', 'microphone'], { origin: q.url });
      await ctx.addInitScript(SPY);
    } else {
      await ctx.addInitScript(NO_RTC);
    }
    await ctx.addInitScript(GLASS, { bits, block, mode });
    const page = await ctx.newPage();
    await page.goto(q.phoneUrl());
    const vd = await q.until(async () => {
      const r = await q.request('GET', '/api/displays');
      return r.status === 200 && r.json.find((d) => d.isVirtual && d.width === w && d.height === h);
    }, `a ${w}x${h} virtual display`, 30000);
    return { ctx, page, vd };
  } catch (e) {
    await ctx.close();
    throw e;
  }
}

// The receiver's own account of the video: keyframes, and per frame the
// decode time, the time in the jitter buffer and from the first packet to
// the frame's hand-over to the renderer (processing delay).
function inbound(page) {
  return page.evaluate(async () => {
    for (const s of (await window.spy.pcs.at(-1).getStats()).values()) {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        const per = (total, n) => (n ? (1000 * total) / n : 0);
        return {
          keyFrames: s.keyFramesDecoded || 0,
          frames: s.framesDecoded || 0,
          lost: s.packetsLost || 0,
          nacks: s.nackCount || 0,
          decodeMs: per(s.totalDecodeTime, s.framesDecoded),
          jitterMs: per(s.jitterBufferDelay, s.jitterBufferEmittedCount),
          targetMs: per(s.jitterBufferTargetDelay, s.jitterBufferEmittedCount),
          processingMs: per(s.totalProcessingDelay, s.framesDecoded),
          assemblyMs: per(s.totalAssemblyTime, s.framesAssembledFromMultiplePackets),
        };
      }
    }
    return { keyFrames: 0, frames: 0, lost: 0, nacks: 0, decodeMs: 0, jitterMs: 0, targetMs: 0, processingMs: 0, assemblyMs: 0 };
  });
}

// The change of the receiver's counters over a round (means over its frames).
function inboundDelta(a, b) {
  const n = b.frames - a.frames;
  const mean = (k) => (n > 0 ? (b[k] * b.frames - a[k] * a.frames) / n : 0);
  return {
    keyFrames: b.keyFrames - a.keyFrames, frames: n, lost: b.lost - a.lost, lostInAll: b.lost, nacks: b.nacks - a.nacks,
    decodeMs: mean('decodeMs'), jitterMs: mean('jitterMs'),
    targetMs: mean('targetMs'), processingMs: mean('processingMs'), assemblyMs: b.assemblyMs,
  };
}

module.exports = {
  GLASS, Painter, phoneScreen, phoneContextOptions, programs, openPhone, inbound, inboundDelta, ROOT, BUILD, PAINTER, RTC_ARGS,
  arg, sleep,
};
