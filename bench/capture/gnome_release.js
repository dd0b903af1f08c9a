'use strict';
// What the real program holds on a headless GNOME session of our own
// (scripts/gnome-session): resident MB of the quillmar process before any
// phone, while one phone watches its virtual monitor over WebRTC, and once the
// phone has been gone for --settle seconds (8: the 3 s the capture waits
// before it lets go, and time to do so). Each program (this build; --baseline
// DIR another build's) starts afresh per round, in turn. Prints figures and
// asserts nothing.
//
//   cmake --build build --target quillmar qm_pages bench_glass_painter && \
//     unshare -n sh -c 'ip link set lo up && node bench/capture/gnome_release.js [--build build] \
//       [--size 2732x2048] [--rounds 2] [--settle 8] [--baseline ../base/build]'

const fs = require('node:fs');
const path = require('node:path');

const { programs, openPhone, inbound, ROOT, BUILD, arg, sleep } = require('../glass/common');
const { launchBrowser } = require(path.join(ROOT, 'tests/e2e/pages/harness'));
const { Quillmar, startGnome, poll } = require(path.join(ROOT, 'tests/e2e/program/program'));

const SIZE = arg('--size', '2732x2048').split('x').map(Number);
const ROUNDS = Number(arg('--rounds', '2'));
const SETTLE_S = Number(arg('--settle', '8'));
const RTC_ARGS = ['--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'];

function rssMB(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/^VmRSS:\s+(\d+)/m.exec(text)[1]) / 1024;
}

async function round(gnome, browser, prog) {
  const q = await Quillmar.start(gnome, { bin: prog.bin, env: { QUILLMAR_RTC_LOOPBACK: '1', ...prog.env } });
  try {
    await sleep(3000);
    const before = rssMB(q.proc.pid);
    const { ctx, page } = await openPhone(browser, q, SIZE, 'webrtc', { bits: 10, block: 32 });
    let watching;
    try {
      // Until the page has made its peer connection there are no statistics to read.
      const frames = () => inbound(page).then((s) => s.frames, () => 0);
      await poll(async () => (await frames()) >= 5, 'pictures on the phone', 60000);
      await sleep(3000);
      watching = rssMB(q.proc.pid);
    } finally {
      await ctx.close();
    }
    await sleep(SETTLE_S * 1000);
    return { before, watching, after: rssMB(q.proc.pid) };
  } finally {
    await q.stop();
  }
}

(async () => {
  const list = programs(process.argv, BUILD);
  const gnome = await startGnome();
  const browser = await launchBrowser(RTC_ARGS);
  try {
    console.log(`Resident MB of quillmar on GNOME, ${SIZE.join('x')}: no phone / one WebRTC phone / ${SETTLE_S} s after it left`);
    for (let r = 1; r <= ROUNDS; r++) {
      for (const prog of list) {
        const m = await round(gnome, browser, prog);
        const f = (v) => v.toFixed(1);
        console.log(`${prog.name.padEnd(7)} round ${r}  ${f(m.before)} / ${f(m.watching)} / ${f(m.after)} MB` +
          `  (${f(m.after - m.before)} MB above no phone)`);
      }
    }
  } finally {
    await browser.close();
    await gnome.stop();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
