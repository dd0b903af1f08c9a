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
// (sender and network before it, decoding after it), count the frames the
// compositor showed without the page's callback (skipped: its thread was
// late, so a change such a frame carried is timed a frame late; the glass
// time of the changes with no skipped frame before them is printed too) and
// the frames the video element dropped unshown. It prints figures and
// asserts nothing; the load average goes with each round. QM_GLASS_DEBUG=1
// adds the numbers painted and seen and the program's last statistics lines
// (QM_GLASS_DEBUG=N: the last N).
// --text covers the display with lines of text first (pictures then weigh
// what a desktop does, ~220 KB of JPEG at 1080p); --link RATE shapes the
// namespace's loopback to a link of that rate (a tbf queue, MTU 1500), as a
// slow Wi-Fi link would carry the stream. --desktops x11,gnome runs the same
// rounds on the GNOME-Wayland backend too, in a headless GNOME session
// (scripts/gnome-session) with a Wayland painter (painter_wayland.py,
// fullscreen on the virtual monitor), and then measures the program's CPU
// with a phone watching a still screen (--idle SECONDS, 10 by default).
// --full FPS makes the whole screen but the mark change FPS times a second
// (its text scrolling), as a video or a scrolled document does.
//
// Each round starts the program afresh; with --tick the same build's
// fixed-tick pacing (QUILLMAR_CAPTURE_TICK=1) and with --baseline DIR another
// build's quillmar (the program as it was) take their rounds in turn, so
// their figures come from the same run.
//
//   cmake --build build --target quillmar qm_pages bench_glass_painter && \
//     unshare -n sh -c 'ip link set lo up && node bench/glass/glass.js [--build build] \
//       [--sizes 1920x1080,1280x720] [--rounds 3] [--changes 150] [--modes webrtc,mjpeg] [--text] [--full 60] [--link 20mbit] \
//       [--desktops x11,gnome] [--tick] [--baseline ../base/build]'

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const {
  Painter, programs, openPhone, inbound, inboundDelta, ROOT, BUILD, PAINTER, RTC_ARGS, arg, sleep,
} = require('./common');
const SIZES = arg('--sizes', '1920x1080,1280x720').split(',').map((s) => s.split('x').map(Number));
const ROUNDS = Number(arg('--rounds', '3'));
const CHANGES = Number(arg('--changes', '150'));
const MODES = arg('--modes', 'webrtc,mjpeg').split(',');
const BITS = 10;
const BLOCK = Number(arg('--block', '32'));
const TEXT = process.argv.includes('--text');
// The whole screen but the mark changes this many times a second (scrolling text).
const FULL = Number(arg('--full', '0'));
const LINK = arg('--link', '');
const DESKTOPS = arg('--desktops', 'x11').split(',');
const IDLE_S = Number(arg('--idle', '10'));

const { launchBrowser } = require(path.join(ROOT, 'tests/e2e/pages/harness'));
const { Quillmar, startX, startGnome, poll } = require(path.join(ROOT, 'tests/e2e/program/program'));
const { stats, describe } = require(path.join(ROOT, 'bench/rtc/stats'));


let counter = 0;
const nextNumber = () => { counter = (counter % ((1 << BITS) - 1)) + 1; return counter; };

// Frames the video element dropped before showing them (a newer one came first).
const droppedFrames = (page) => page.evaluate(() => document.getElementById('stream-video').getVideoPlaybackQuality().droppedVideoFrames);

// Whether the phone page gave WebRTC up for MJPEG.
const fellBack = (page) => page.evaluate(() => typeof rtcBroken !== 'undefined' && rtcBroken);

async function round(browser, q, painterFor, [w, h], mode) {
  const opened = Date.now();
  const { ctx, page, vd } = await openPhone(browser, q, [w, h], mode, { bits: BITS, block: BLOCK });
  try {
    const painter = await painterFor(vd);
    if (TEXT) await painter.texture(vd.x, vd.y, w, h);
    if (FULL > 0) await painter.animate(vd.x, vd.y, w, h, FULL);
    // Frames flowing and the mark read back before anything is timed (a
    // still screen sends no frames: the mark keeps changing meanwhile).
    const flowing = await poll(async () => {
      await painter.paint(vd.x, vd.y, nextNumber());
      await sleep(30);
      return (await page.evaluate(() => window.glass.frames > 30)) || (mode === 'webrtc' && await fellBack(page));
    }, `${mode} frames`, 30000).then(() => true, () => false);
    // From WebRTC's start (the page's peer connection) to the first picture.
    const { first, rtcStart } = await page.evaluate(() => ({ first: window.glass.first, rtcStart: window.glass.rtcStart }));
    const firstMs = first === undefined ? NaN : first - (rtcStart === undefined ? opened : rtcStart);
    const failed = { n: 0, median: NaN, p95: NaN, min: NaN, max: NaN, missed: CHANGES, rate: 0, torn: 0, stale: 0, parts: null,
      video: null, pictureKB: 0, firstMs };
    if (mode === 'webrtc' && await fellBack(page)) {
      return { ...failed, fellBackS: (Date.now() - (rtcStart === undefined ? opened : rtcStart)) / 1000 };
    }
    if (!flowing) return { ...failed, noPicture: true };
    if (mode === 'webrtc') {
      const shown = await page.evaluate(() => document.getElementById('stream-video').classList.contains('visible'));
      if (!shown) throw new Error('the page plays no WebRTC video');
    }
    await sleep(300);
    await page.evaluate(() => { window.glass.seen = []; window.glass.torn = 0; window.glass.stale = 0; window.glass.skipped = 0; });
    const f0 = await page.evaluate(() => window.glass.frames);
    const before = mode === 'webrtc' ? await inbound(page) : null;
    const dropped0 = mode === 'webrtc' ? await droppedFrames(page) : 0;
    const t0 = Date.now();
    const painted = [];
    for (let i = 0; i < CHANGES; i++) {
      const n = nextNumber();
      painted.push({ n, t: await painter.paint(vd.x, vd.y, n) });
      await sleep(35 + Math.random() * 30);  // no fixed phase against the capture ticks
    }
    const rate = ((await page.evaluate(() => window.glass.frames)) - f0) / ((Date.now() - t0) / 1000);
    await sleep(1000);
    const { seen, torn, stale, skipped } = await page.evaluate(() => window.glass);
    const dropped = mode === 'webrtc' ? (await droppedFrames(page)) - dropped0 : 0;
    const lat = [];
    const parts = { 'paint to received': [], 'received to presented': [], 'no skipped frame before': [] };
    for (const p of painted) {
      const s = seen.find((e) => e.n === p.n && e.t > p.t - 2);
      if (!s) continue;
      lat.push(s.t - p.t);
      if (s.afterSkip === false) parts['no skipped frame before'].push(s.t - p.t);
      if (s.received !== undefined) {
        parts['paint to received'].push(s.received - p.t);
        parts['received to presented'].push(s.t - s.received);
      }
    }
    if (process.env.QM_GLASS_DEBUG) {
      console.log('painted', painted.map((p) => p.n).join(' '));
      console.log('seen', seen.map((e) => e.n).join(' '));
      const lines = Number(process.env.QM_GLASS_DEBUG) > 1 ? Number(process.env.QM_GLASS_DEBUG) : 12;
      console.log(q.log.split('\n').filter((l) => /fps|h264|rtc/.test(l)).slice(-lines).join('\n'));
    }
    const video = mode === 'webrtc' ? inboundDelta(before, await inbound(page)) : null;
    // The JPEG pictures' mean size, from the program's last statistics line.
    const sizes = [...q.log.matchAll(/avg_frame=(\d+)B/g)];
    const pictureKB = sizes.length ? Number(sizes.at(-1)[1]) / 1024 : 0;
    return { ...stats(lat), missed: painted.length - lat.length, rate, torn, stale, skipped, dropped, parts, video, pictureKB, firstMs };
  } finally {
    await ctx.close();
  }
}

// The program's CPU time (user + system, of every thread) over `seconds`.
function cpuSeconds(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) / 100;  // utime, stime in clock ticks (USER_HZ 100)
}

// A phone watching a screen nothing changes on: the program's share of one CPU.
async function idleCpu(browser, q, size, mode) {
  const { ctx } = await openPhone(browser, q, size, mode, { bits: BITS, block: BLOCK });
  try {
    await sleep(3000);
    const c0 = cpuSeconds(q.proc.pid);
    const t0 = Date.now();
    await sleep(IDLE_S * 1000);
    return (cpuSeconds(q.proc.pid) - c0) / ((Date.now() - t0) / 1000);
  } finally {
    await ctx.close();
  }
}

async function onDesktop(desktop, progs, browser, all) {
  const x = desktop === 'gnome' ? await startGnome() : await startX('xorg');
  const painters = new Map();
  const painterFor = async (vd) => {
    const key = desktop === 'gnome' ? `${vd.x},${vd.y},${vd.width}x${vd.height}` : 'x';
    if (!painters.has(key)) {
      if (desktop === 'gnome') for (const p of painters.values()) p.stop();
      const p = new Painter(x, vd, PAINTER, { bits: BITS, block: BLOCK });
      await p.ready;
      painters.set(key, p);
    }
    return painters.get(key);
  };
  const start = (prog) => Quillmar.start(x, { bin: prog.bin, env: { QUILLMAR_RTC_LOOPBACK: '1', ...prog.env } });
  let q = null;
  try {
    for (const size of SIZES) {
      for (let r = 1; r <= ROUNDS; r++) {
        for (const mode of MODES) {
          for (const prog of progs) {
            q = await start(prog);
            const load = os.loadavg().map((l) => l.toFixed(1)).join(' ');
            const s = await round(browser, q, painterFor, size, mode);
            await q.stop();
            q = null;
            const key = `${desktop} ${size.join('x')} ${mode} ${prog.name}`;
            if (s.fellBackS !== undefined) {
              console.log(`${key.padEnd(30)} round ${r}: fell back to MJPEG (${s.fellBackS.toFixed(1)} s after WebRTC started)  load ${load}`);
            } else if (s.noPicture) {
              console.log(`${key.padEnd(30)} round ${r}: fewer than 30 pictures in 30 s, none timed  load ${load}`);
            } else {
              console.log(`${key.padEnd(30)} round ${r}: ${describe(s)} missed ${s.missed}, ` +
                `page ${s.rate.toFixed(0)} fps, torn ${s.torn}, stale ${s.stale}` +
                `${mode === 'webrtc' ? `, skipped ${s.skipped}, dropped ${s.dropped}` : ''}, first picture ${(s.firstMs / 1000).toFixed(2)} s` +
                `${mode === 'mjpeg' ? `, pictures ${s.pictureKB.toFixed(0)} KB` : ''}  load ${load}`);
            }
            if (s.video) {
              const p = (k) => { const v = stats(s.parts[k]); return v.n ? `${v.median.toFixed(1)}/${v.p95.toFixed(1)}` : '-'; };
              const v = s.video;
              console.log(`${''.padEnd(30)}   median/p95 paint to last packet ${p('paint to received')}, ` +
                `to presented ${p('received to presented')}, glass where no skipped frame came before ${p('no skipped frame before')}; a frame: decode ${v.decodeMs.toFixed(1)}, ` +
                `jitter buffer ${v.jitterMs.toFixed(1)} (target ${v.targetMs.toFixed(1)}), ` +
                `processing ${v.processingMs.toFixed(1)} ms; ${v.keyFrames} keyframes; packets lost ${v.lost} while timed, ` +
                `${v.lostInAll} in all, NACKs ${v.nacks}`);
            }
            if (!all.has(key)) all.set(key, []);
            all.get(key).push(s);
          }
        }
      }
    }
    if (IDLE_S > 0) {
      for (const mode of MODES) {
        for (const prog of progs) {
          q = await start(prog);
          const share = await idleCpu(browser, q, SIZES[0], mode);
          await q.stop();
          q = null;
          console.log(`${`${desktop} ${SIZES[0].join('x')} ${mode} ${prog.name}`.padEnd(30)} still screen: ` +
            `${(100 * share).toFixed(1)} % of one CPU over ${IDLE_S} s`);
        }
      }
    }
  } catch (e) {
    if (q) e.message += `\n--- quillmar log ---\n${q.log.slice(-3000)}`;
    throw e;
  } finally {
    for (const p of painters.values()) p.stop();
    if (q) await q.stop();
    await x.stop();
  }
}

async function main() {
  if (MODES.includes('webrtc') && Object.keys(os.networkInterfaces()).join() !== 'lo') {
    throw new Error("run inside a loopback-only network namespace: unshare -n sh -c 'ip link set lo up && node ...'");
  }
  const progs = programs(process.argv, BUILD);
  for (const f of [...progs.map((p) => p.bin), PAINTER]) {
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
      `${LINK ? `, link ${LINK}` : ''}${TEXT ? ', text on the display' : ''}; programs ${progs.map((p) => p.name).join(', ')}`);
    for (const desktop of DESKTOPS) {
      await onDesktop(desktop, progs, browser, all);
    }
    console.log('medians and p95 of the rounds:');
    for (const [key, list] of all) {
      const back = list.filter((s) => s.fellBackS !== undefined).length;
      const none = list.filter((s) => s.noPicture).length;
      const f = (x, d = 1) => (x === undefined || Number.isNaN(x) ? '-' : x.toFixed(d));
      console.log(`${key.padEnd(30)} median ${list.map((s) => f(s.median)).join(' / ')}` +
        `  p95 ${list.map((s) => f(s.p95)).join(' / ')}` +
        `  first picture ${list.map((s) => f(s.firstMs / 1000, 2)).join(' / ')} s` +
        `${back ? `  fell back ${back} of ${list.length}` : ''}` +
        `${none ? `  no picture ${none} of ${list.length}` : ''}` +
        `${list[0].video ? `  lost while timed ${list.map((s) => (s.video ? s.video.lost : '-')).join(' / ')}` : ''}`);
    }
  } finally {
    await browser.close();
  }
}

main().catch((e) => {
  console.error(e.stack || e);
  process.exit(1);
});
