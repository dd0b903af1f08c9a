'use strict';
// Glass-to-glass latency of the real program: from a change painted on the X
// display to the first frame Chromium shows with it, over WebRTC and over
// MJPEG side by side. quillmar runs headless on its own dummy Xorg; a phone
// page (tests/e2e harness) registers with a screen of the asked size, so the
// program captures a virtual display of exactly that size. The painter
// (painter.cpp) writes a number in binary blocks at the display's top-left
// corner and notes CLOCK_REALTIME once the X server has it; the page reads
// that corner of every frame it shows (WebRTC: the <video>, with
// requestVideoFrameCallback; MJPEG: the <img>, every animation frame) and
// notes when a new number appears. Both clocks are this machine's. WebRTC
// rounds also split the time at the arrival of the frame's last packet
// (sender and network before it, decoding after it). It prints figures and
// asserts nothing; the load average goes with each round. QM_GLASS_DEBUG=1
// adds the numbers painted and seen and the program's statistics lines.
// --text covers the display with lines of text first (pictures then weigh
// what a desktop does, ~220 KB of JPEG at 1080p); --link RATE shapes the
// namespace's loopback to a link of that rate (a tbf queue, MTU 1500), as a
// slow Wi-Fi link would carry the stream. --desktops x11,gnome runs the same
// rounds on the GNOME-Wayland backend too, in a headless GNOME session
// (scripts/gnome-session) with a Wayland painter (painter_wayland.py,
// fullscreen on the virtual monitor), and then measures the program's CPU
// with a phone watching a still screen (--idle SECONDS, 10 by default).
//
//   cmake --build build --target quillmar qm_pages bench_glass_painter && \
//     unshare -n sh -c 'ip link set lo up && node bench/glass/glass.js [--build build] \
//       [--sizes 1920x1080,1280x720] [--rounds 3] [--changes 150] [--modes webrtc,mjpeg] [--text] [--link 20mbit] [--desktops x11,gnome]'

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { spawn, execFileSync } = require('node:child_process');

function arg(name, def) {
  const i = process.argv.indexOf(name);
  return i > 0 ? process.argv[i + 1] : def;
}
const ROOT = path.resolve(__dirname, '../..');
const BUILD = path.resolve(ROOT, arg('--build', 'build'));
process.env.QM_QUILLMAR = process.env.QM_QUILLMAR || path.join(BUILD, 'bin', 'quillmar');
process.env.QM_PAGES_DIR = process.env.QM_PAGES_DIR || path.join(BUILD, 'public');
const PAINTER = process.env.QM_PAINTER || path.join(BUILD, 'bench', 'bench_glass_painter');
const SIZES = arg('--sizes', '1920x1080,1280x720').split(',').map((s) => s.split('x').map(Number));
const ROUNDS = Number(arg('--rounds', '3'));
const CHANGES = Number(arg('--changes', '150'));
const MODES = arg('--modes', 'webrtc,mjpeg').split(',');
const BITS = 10;
const BLOCK = Number(arg('--block', '32'));
const TEXT = process.argv.includes('--text');
const LINK = arg('--link', '');
const DESKTOPS = arg('--desktops', 'x11').split(',');
const IDLE_S = Number(arg('--idle', '10'));

const { launchBrowser, phoneContext } = require(path.join(ROOT, 'tests/e2e/pages/harness'));
const { NO_RTC } = require(path.join(ROOT, 'tests/e2e/pages/phone_util'));
const { Quillmar, startX, startGnome, poll, SPY } = require(path.join(ROOT, 'tests/e2e/program/program'));
const { stats, describe } = require(path.join(ROOT, 'bench/rtc/stats'));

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
  window.glass = { seen: [], frames: 0, torn: 0, stale: 0 };
  const w = bits * block;
  const h = 2 * block;
  // Date.now() counts whole ms of CLOCK_REALTIME: the mean of its distance
  // from the fine clock, plus half a ms, is the fine clock's offset.
  let sum = 0;
  const N = 2000;
  for (let i = 0; i < N; i++) sum += Date.now() - (performance.timeOrigin + performance.now());
  const offset = sum / N + 0.5;
  const wall = (t) => performance.timeOrigin + t + offset;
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
      const onFrame = (now, meta) => {
        v.requestVideoFrameCallback(onFrame);
        // When the frame's last packet came and when the frame went to the
        // compositor: the sender's part and the receiver's.
        fromVideo(v, wall(meta.presentationTime), {
          received: meta.receiveTime === undefined ? undefined : wall(meta.receiveTime),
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

// The painter program: paint(x, y, n) resolves with the CLOCK_REALTIME ms at which the X server had it.
class Painter {
  constructor(x, vd) {
    const args = ['--bits', String(BITS), '--block', String(BLOCK)];
    // On GNOME on Wayland a client cannot draw on the desktop itself: a
    // fullscreen window on the virtual monitor carries the marks.
    this.proc = x.gnome
      ? spawn('/usr/bin/python3', [path.join(__dirname, 'painter_wayland.py'), vd.x, vd.y, vd.width, vd.height, ...args].map(String),
        { env: { ...x.env, GDK_BACKEND: 'wayland', NO_AT_BRIDGE: '1' }, stdio: ['pipe', 'pipe', 'inherit'] })
      : spawn(PAINTER, args, { env: x.env, stdio: ['pipe', 'pipe', 'inherit'] });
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

let counter = 0;
const nextNumber = () => { counter = (counter % ((1 << BITS) - 1)) + 1; return counter; };

async function round(browser, q, painterFor, [w, h], mode) {
  const { screen, viewport, scale } = phoneScreen(w, h);
  const ctx = await browser.newContext({ ...phoneContextOptions(), screen, viewport, deviceScaleFactor: scale });
  try {
    if (mode === 'webrtc') {
      await ctx.grantPermissions(['camera', 'microphone'], { origin: q.url });
      await ctx.addInitScript(SPY);
    }
    else await ctx.addInitScript(NO_RTC);
    await ctx.addInitScript(GLASS, { bits: BITS, block: BLOCK, mode });
    const page = await ctx.newPage();
    await page.goto(q.phoneUrl());
    const vd = await q.until(async () => {
      const r = await q.request('GET', '/api/displays');
      return r.status === 200 && r.json.find((d) => d.isVirtual && d.width === w && d.height === h);
    }, `a ${w}x${h} virtual display`, 30000);
    const painter = await painterFor(vd);
    if (TEXT) await painter.texture(vd.x, vd.y, w, h);
    // Frames flowing and the mark read back before anything is timed.
    await painter.paint(vd.x, vd.y, nextNumber());
    await poll(() => page.evaluate(() => window.glass.frames > 30), `${mode} frames`, 30000);
    if (mode === 'webrtc') {
      const shown = await page.evaluate(() => document.getElementById('stream-video').classList.contains('visible'));
      if (!shown) throw new Error('the page plays no WebRTC video');
    }
    for (let i = 0; i < 5; i++) {
      await painter.paint(vd.x, vd.y, nextNumber());
      await sleep(50);
    }
    await sleep(300);
    await page.evaluate(() => { window.glass.seen = []; window.glass.torn = 0; window.glass.stale = 0; });
    const f0 = await page.evaluate(() => window.glass.frames);
    const before = mode === 'webrtc' ? await inbound(page) : null;
    const t0 = Date.now();
    const painted = [];
    for (let i = 0; i < CHANGES; i++) {
      const n = nextNumber();
      painted.push({ n, t: await painter.paint(vd.x, vd.y, n) });
      await sleep(35 + Math.random() * 30);  // no fixed phase against the capture ticks
    }
    const rate = ((await page.evaluate(() => window.glass.frames)) - f0) / ((Date.now() - t0) / 1000);
    await sleep(1000);
    const { seen, torn, stale } = await page.evaluate(() => window.glass);
    const lat = [];
    const parts = { 'paint to received': [], 'received to presented': [] };
    for (const p of painted) {
      const s = seen.find((e) => e.n === p.n && e.t > p.t - 2);
      if (!s) continue;
      lat.push(s.t - p.t);
      if (s.received !== undefined) {
        parts['paint to received'].push(s.received - p.t);
        parts['received to presented'].push(s.t - s.received);
      }
    }
    if (process.env.QM_GLASS_DEBUG) {
      console.log('painted', painted.map((p) => p.n).join(' '));
      console.log('seen', seen.map((e) => e.n).join(' '));
      console.log(q.log.split('\n').filter((l) => /fps|h264|rtc/.test(l)).slice(-12).join('\n'));
    }
    const video = mode === 'webrtc' ? await inbound(page) : null;
    if (video && before) video.keyFrames -= before.keyFrames;
    // The JPEG pictures' mean size, from the program's last statistics line.
    const sizes = [...q.log.matchAll(/avg_frame=(\d+)B/g)];
    const pictureKB = sizes.length ? Number(sizes.at(-1)[1]) / 1024 : 0;
    return { ...stats(lat), missed: painted.length - lat.length, rate, torn, stale, parts, video, pictureKB };
  } finally {
    await ctx.close();
  }
}

// The receiver's own account of the video.
function inbound(page) {
  return page.evaluate(async () => {
    for (const s of (await window.spy.pcs.at(-1).getStats()).values()) {
      if (s.type === 'inbound-rtp' && s.kind === 'video') {
        return { keyFrames: s.keyFramesDecoded || 0, decodeMs: s.framesDecoded ? 1000 * s.totalDecodeTime / s.framesDecoded : 0 };
      }
    }
    return { keyFrames: 0, decodeMs: 0 };
  });
}

function phoneContextOptions() {
  // The harness's phone, minus the size this benchmark chooses.
  return { isMobile: true, hasTouch: true, locale: 'ja-JP' };
}

async function main() {
  if (MODES.includes('webrtc') && Object.keys(os.networkInterfaces()).join() !== 'lo') {
    throw new Error("run inside a loopback-only network namespace: unshare -n sh -c 'ip link set lo up && node ...'");
  }
  for (const f of [process.env.QM_QUILLMAR, PAINTER]) {
    if (!fs.existsSync(f)) throw new Error(`${f} is missing: build quillmar, qm_pages and bench_glass_painter`);
  }
  if (LINK) {
    if (Object.keys(os.networkInterfaces()).join() !== 'lo') throw new Error('--link shapes lo: run inside unshare -n');
    execFileSync('ip', ['link', 'set', 'lo', 'mtu', '1500']);
    execFileSync('tc', ['qdisc', 'replace', 'dev', 'lo', 'root', 'tbf', 'rate', LINK, 'burst', '32kb', 'latency', '50ms']);
  }
  const browser = await launchBrowser(RTC_ARGS);
  const all = new Map();
  try {
    console.log(`Glass to glass (ms): paint to the shown frame, ${CHANGES} changes a round, ${os.cpus().length} CPUs` +
      `${LINK ? `, link ${LINK}` : ''}${TEXT ? ', text on the display' : ''}`);
    for (const desktop of DESKTOPS) {
      await onDesktop(desktop, browser, all);
    }
    console.log('medians and p95 of the rounds:');
    for (const [key, list] of all) {
      console.log(`${key.padEnd(23)} median ${list.map((s) => s.median.toFixed(1)).join(' / ')}` +
        `  p95 ${list.map((s) => s.p95.toFixed(1)).join(' / ')}`);
    }
  } finally {
    await browser.close();
  }
}

// The program's CPU time (user + system, of every thread) over `seconds`.
function cpuSeconds(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) / 100;  // utime, stime in clock ticks (USER_HZ 100)
}

// A phone watching a screen nothing changes on: the program's share of one CPU.
async function idleCpu(browser, q, [w, h], mode) {
  const { screen, viewport, scale } = phoneScreen(w, h);
  const ctx = await browser.newContext({ ...phoneContextOptions(), screen, viewport, deviceScaleFactor: scale });
  try {
    if (mode === 'webrtc') await ctx.grantPermissions(['camera', 'microphone'], { origin: q.url });
    else await ctx.addInitScript(NO_RTC);
    const page = await ctx.newPage();
    await page.goto(q.phoneUrl());
    await sleep(3000);
    const c0 = cpuSeconds(q.proc.pid);
    const t0 = Date.now();
    await sleep(IDLE_S * 1000);
    return (cpuSeconds(q.proc.pid) - c0) / ((Date.now() - t0) / 1000);
  } finally {
    await ctx.close();
  }
}

async function onDesktop(desktop, browser, all) {
  const x = desktop === 'gnome' ? await startGnome() : await startX('xorg');
  const q = await Quillmar.start(x, { env: { QUILLMAR_RTC_LOOPBACK: '1' } });
  const painters = new Map();
  const painterFor = async (vd) => {
    const key = desktop === 'gnome' ? `${vd.x},${vd.y},${vd.width}x${vd.height}` : 'x';
    if (!painters.has(key)) {
      if (desktop === 'gnome') for (const p of painters.values()) p.stop();
      const p = new Painter(x, vd);
      await p.ready;
      painters.set(key, p);
    }
    return painters.get(key);
  };
  try {
    for (const size of SIZES) {
      for (let r = 1; r <= ROUNDS; r++) {
        for (const mode of MODES) {
          const load = os.loadavg().map((l) => l.toFixed(1)).join(' ');
          const s = await round(browser, q, painterFor, size, mode);
          const key = `${desktop} ${size.join('x')} ${mode}`;
          console.log(`${key.padEnd(23)} round ${r}: ${describe(s)} missed ${s.missed}, ` +
            `page ${s.rate.toFixed(0)} fps, torn ${s.torn}, stale ${s.stale}` +
            `${mode === 'mjpeg' ? `, pictures ${s.pictureKB.toFixed(0)} KB` : ''}  load ${load}`);
          if (s.video) {
            const p = (k) => { const v = stats(s.parts[k]); return `${v.median.toFixed(1)}/${v.p95.toFixed(1)}`; };
            console.log(`${''.padEnd(23)}   median/p95 paint to last packet ${p('paint to received')}, ` +
              `to presented ${p('received to presented')}; decode ${s.video.decodeMs.toFixed(1)} ms a frame, ` +
              `${s.video.keyFrames} keyframes`);
          }
          if (!all.has(key)) all.set(key, []);
          all.get(key).push(s);
        }
      }
    }
    for (const mode of MODES) {
      const share = await idleCpu(browser, q, SIZES[0], mode);
      console.log(`${`${desktop} ${SIZES[0].join('x')} ${mode}`.padEnd(23)} still screen: ${(100 * share).toFixed(1)} % of one CPU over ${IDLE_S} s`);
    }
  } catch (e) {
    e.message += `\n--- quillmar log ---\n${q.log.slice(-3000)}`;
    throw e;
  } finally {
    for (const p of painters.values()) p.stop();
    await q.stop();
    await x.stop();
  }
}

main().catch((e) => {
  console.error(e.stack || e);
  process.exit(1);
});
