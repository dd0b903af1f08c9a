'use strict';
// The resident memory of the real quillmar on the dummy Xorg before and after
// a crowd of phones coming and going (100 at a time, each staying 0.1-1.5 s,
// all of one size), once the last of them has been let go: the figure
// tests/e2e/program/phone_churn.test.js leaves out.
//
//   node bench/load/churn.js [--ms 30000] [--crowd 100]
//
// QM_QUILLMAR=<another build's quillmar> measures that build, for figures
// before and after a change in one run.

const fs = require('node:fs');
const path = require('node:path');
const { Quillmar, startX, poll } = require(path.join(__dirname, '../../tests/e2e/program/program'));
const { desktop, phone, churn } = require(path.join(__dirname, '../../tests/e2e/program/crowd'));

function arg(name, def) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : def;
}

function rssMiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) / 1024;
}

async function main() {
  const ms = arg('ms', 30000);
  const crowd = arg('crowd', 100);
  const x = await startX('xorg');
  const q = await Quillmar.start(x);
  try {
    const desk = desktop(q);
    const steady = phone(q);
    await q.until(() => steady.ready === 1 && desk.phones.size === 1, 'the steady phone', 30000);
    const before = rssMiB(q.proc.pid);
    const made = await churn(q, Date.now() + ms, crowd);
    const ended = Date.now();
    const handled = rssMiB(q.proc.pid);
    // What it holds 10 s on, or once it is back within 30 MiB of before.
    let after = handled;
    await poll(() => { after = rssMiB(q.proc.pid); return after <= before + 30; }, 'the memory', 10000).catch(() => {});
    console.log(`${made} phones in ${ms / 1000} s, ${crowd} at a time: quillmar's RSS ${before.toFixed(1)} MiB before, ` +
                `${handled.toFixed(1)} MiB at the end, ${after.toFixed(1)} MiB ${((Date.now() - ended) / 1000).toFixed(1)} s later`);
    desk.ws.terminate();
    steady.ws.terminate();
  } finally {
    await q.stop();
    await x.stop();
  }
}

main().catch((e) => { console.error(e); process.exit(1); });
