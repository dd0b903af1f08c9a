'use strict';
// What the real program costs while it waits and while it streams: processor
// time (user and system, as a share of one core), resident memory and
// threads of the quillmar process, over a window of each state:
//   no phone       started, nothing streams yet
//   no viewer      a phone started a stream and left (capture keeps running)
//   still, WebRTC  one phone plays the stream over WebRTC, the screen is still
//   moving, WebRTC the same, a number painted 60 times a second on a display
//                  of text (the stream's own size, 1080p by default); with
//                  --whole the text also scrolls a line a picture, so every
//                  picture changes everywhere
// The moving state also gives the pictures a second the page showed and the
// encoder's last statistics line. --settle S waits S seconds (2) after the
// phone left before the "no viewer" window.
// Each program (this build; --tick its fixed-tick pacing; --baseline DIR the
// program as it was) is started afresh per round and the rounds alternate,
// so figures of one run are comparable. It prints figures and asserts nothing;
// QM_COST_DETAIL=1 adds each state's threads by name and resident memory by
// kind of mapping.
//
//   cmake --build build --target quillmar qm_pages bench_glass_painter && \
//     unshare -n sh -c 'ip link set lo up && node bench/glass/cost.js [--build build] [--size 1920x1080] \
//       [--rounds 2] [--seconds 10] [--whole] [--settle 2] [--tick] [--baseline ../base/build]'

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const {
  Painter, programs, openPhone, ROOT, BUILD, PAINTER, RTC_ARGS, arg, sleep,
} = require('./common');
const SIZE = arg('--size', '1920x1080').split('x').map(Number);
const ROUNDS = Number(arg('--rounds', '2'));
const SECONDS = Number(arg('--seconds', '10'));
const WHOLE = process.argv.includes('--whole');
const SETTLE_S = Number(arg('--settle', '2'));
const BITS = 10;
const BLOCK = 32;

const { launchBrowser } = require(path.join(ROOT, 'tests/e2e/pages/harness'));
const { Quillmar, startX, poll } = require(path.join(ROOT, 'tests/e2e/program/program'));

const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());

// utime + stime of the process, in seconds.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS;
}

function status(pid) {
  const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (k) => Number((new RegExp(`^${k}:\\s+(\\d+)`, 'm').exec(text) || [0, 0])[1]);
  return { rssMB: kb('VmRSS') / 1024, threads: kb('Threads') };
}

// Where the resident memory and the threads are: threads counted by name,
// resident kB summed by kind of mapping (the heap and anonymous mappings,
// thread stacks, shared memory, the program's and libraries' files).
function breakdown(pid) {
  const names = {};
  for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
    let n = '?';
    try { n = fs.readFileSync(`/proc/${pid}/task/${t}/comm`, 'utf8').trim().replace(/[0-9]+$/, '#'); } catch {}
    names[n] = (names[n] || 0) + 1;
  }
  const kinds = {};
  let kind = null;
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (head) {
      const file = head[1];
      kind = file === '' ? 'anonymous' : file.startsWith('[') ? file
        : file.startsWith('/dev/shm') || file.startsWith('/SYSV') || file.includes('(deleted)') ? 'shared'
          : file.includes('/lib') ? 'libraries' : 'files';
      continue;
    }
    const rss = /^Rss:\s+(\d+) kB/.exec(line);
    if (rss && kind) kinds[kind] = (kinds[kind] || 0) + Number(rss[1]);
  }
  const top = (o, unit) => Object.entries(o).sort((a, b) => b[1] - a[1]).slice(0, 12)
    .map(([k, v]) => `${k} ${unit === 'MB' ? (v / 1024).toFixed(1) : v}`).join(', ');
  return `threads: ${top(names)}\n    resident MB: ${top(kinds, 'MB')}`;
}

// Share of a core, mean and highest resident memory and the threads at the
// end, over `seconds` while `during` (if any) keeps running.
async function measure(q, seconds, during) {
  const pid = q.proc.pid;
  const c0 = cpuSeconds(pid);
  const t0 = process.hrtime.bigint();
  const rss = [];
  let stop = false;
  const work = during ? during(() => stop) : Promise.resolve();
  while (Number(process.hrtime.bigint() - t0) / 1e9 < seconds) {
    rss.push(status(pid).rssMB);
    await sleep(250);
  }
  stop = true;
  await work;
  const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
  const cpu = (cpuSeconds(pid) - c0) / elapsed;
  const detail = process.env.QM_COST_DETAIL === '1' ? breakdown(pid) : '';
  return { detail, seconds: elapsed, core: cpu, rssMB: rss.reduce((a, b) => a + b, 0) / rss.length, rssMaxMB: Math.max(...rss), threads: status(pid).threads };
}

let counter = 0;
const nextNumber = () => { counter = (counter % ((1 << BITS) - 1)) + 1; return counter; };

// The four states, one after the other on a fresh program.
async function states(browser, x, painter, prog) {
  const out = {};
  const q = await Quillmar.start(x, { bin: prog.bin, env: { QUILLMAR_RTC_LOOPBACK: '1', ...prog.env } });
  try {
    await sleep(2000);
    out['no phone'] = await measure(q, SECONDS);

    // A phone starts the stream and leaves: capture goes on for nobody.
    {
      const { ctx, page } = await openPhone(browser, q, SIZE, 'mjpeg', { bits: BITS, block: BLOCK });
      await poll(() => page.evaluate(() => window.glass.frames > 3), 'MJPEG pictures', 30000);
      await ctx.close();
    }
    await q.until(async () => (await q.request('GET', '/api/state')).json?.phase === 'streaming', 'streaming');
    await sleep(SETTLE_S * 1000);
    out['no viewer'] = await measure(q, SECONDS);

    const { ctx, page, vd } = await openPhone(browser, q, SIZE, 'webrtc', { bits: BITS, block: BLOCK });
    try {
      await painter.texture(vd.x, vd.y, SIZE[0], SIZE[1]);
      await poll(async () => {
        await painter.paint(vd.x, vd.y, nextNumber());
        await sleep(30);
        return page.evaluate(() => window.glass.frames > 30);
      }, 'WebRTC frames', 30000);
      await sleep(2000);
      out['still, WebRTC'] = await measure(q, SECONDS);
      const counts = () => page.evaluate(() => [window.glass.frames, window.glass.seen.length]);
      const [frames0, numbers0] = await counts();
      let scroll = 0;
      out['moving, WebRTC'] = await measure(q, SECONDS, async (stopped) => {
        let next = Date.now();
        while (!stopped()) {
          if (WHOLE) await painter.scrolled(vd.x, vd.y, SIZE[0], SIZE[1], (scroll = (scroll + 20) % 2000));
          await painter.paint(vd.x, vd.y, nextNumber());
          next += 1000 / 60;
          await sleep(Math.max(0, next - Date.now()));
        }
      });
      const m = out['moving, WebRTC'];
      const [frames1, numbers1] = await counts();
      m.fps = (frames1 - frames0) / m.seconds;
      m.numbers = (numbers1 - numbers0) / m.seconds;
      m.encoder = (q.log.match(/capture\[h264\]: [^\n]*/g) || []).at(-1) || '';
    } finally {
      await ctx.close();
    }
  } catch (e) {
    e.message += `\n--- quillmar log ---\n${q.log.slice(-3000)}`;
    throw e;
  } finally {
    await q.stop();
  }
  return out;
}

async function main() {
  if (Object.keys(os.networkInterfaces()).join() !== 'lo') {
    throw new Error("run inside a loopback-only network namespace: unshare -n sh -c 'ip link set lo up && node ...'");
  }
  const progs = programs(process.argv, BUILD);
  for (const f of [...progs.map((p) => p.bin), PAINTER]) {
    if (!fs.existsSync(f)) throw new Error(`${f} is missing: build quillmar, qm_pages and bench_glass_painter`);
  }
  const x = await startX('xorg');
  const painter = new Painter(x, null, PAINTER, { bits: BITS, block: BLOCK });
  const browser = await launchBrowser(RTC_ARGS);
  try {
    await painter.ready;
    console.log(`Cost of quillmar (share of one core, resident MB mean/highest, threads), ${SECONDS} s a state, ` +
      `${SIZE.join('x')}, ${os.cpus().length} CPUs; programs ${progs.map((p) => p.name).join(', ')}`);
    for (let r = 1; r <= ROUNDS; r++) {
      for (const prog of progs) {
        const load = os.loadavg().map((l) => l.toFixed(1)).join(' ');
        const got = await states(browser, x, painter, prog);
        for (const [state, m] of Object.entries(got)) {
          console.log(`${prog.name.padEnd(7)} round ${r}  ${state.padEnd(15)} ${(100 * m.core).toFixed(1).padStart(5)} % ` +
            `${m.rssMB.toFixed(0).padStart(4)}/${m.rssMaxMB.toFixed(0)} MB  ${String(m.threads).padStart(3)} threads  load ${load}`);
          if (m.fps !== undefined) console.log(`    the page: ${m.fps.toFixed(1)} frames and ${m.numbers.toFixed(1)} new numbers a second; ${m.encoder}`);
          if (m.detail) console.log(`    ${m.detail}`);
        }
      }
    }
  } finally {
    painter.stop();
    await browser.close();
    await x.stop();
  }
}

main().catch((e) => {
  console.error(e.stack || e);
  process.exit(1);
});
