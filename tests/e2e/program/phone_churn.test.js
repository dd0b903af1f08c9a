'use strict';
// A crowd of phones that come and go (100 at a time, each staying well under
// two seconds, all of one screen size) against the real program on the dummy
// Xorg: afterwards the desktop page's list of phones is right within 2 s, the
// memory the program holds is back within 30 MiB, and a phone that stayed the
// whole time kept its one stream (nobody changed the display's size).

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const WebSocket = require('ws');
const { Quillmar, startX, poll } = require('./program');

const CROWD = 100;
const CHURN_MS = Number(process.env.QM_CHURN_MS || 30000);
const LIST_RIGHT_MS = 2000;
const MEMORY_SLACK_MIB = 30;

function rssMiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) / 1024;
}

// One "/ws" connection as a page makes it; `seen` keeps every message.
function openSocket(q, onMessage) {
  const ws = new WebSocket(`ws://127.0.0.1:${q.port}/ws?key=${q.key}`);
  ws.on('message', (data) => {
    let msg;
    try { msg = JSON.parse(data.toString()); } catch { return; }
    onMessage(msg);
  });
  ws.on('error', () => {});  // a crowd member cut off mid-handshake is part of the churn
  const closed = new Promise((resolve) => ws.once('close', resolve));
  return { ws, closed };
}

// The desktop page: the phones it is told of, as its pill and list follow them.
function desktop(q) {
  const phones = new Set();
  const s = openSocket(q, (msg) => {
    if (msg.type === 'mobile-joined') phones.add(msg.id);
    else if (msg.type === 'mobile-left') phones.delete(msg.id);
  });
  s.ws.once('open', () => s.ws.send(JSON.stringify({ type: 'register-host' })));
  return { ...s, phones };
}

// A phone that registers and tells its screen; `ready` counts its streams.
function phone(q, w = 1080, h = 2400) {
  const p = { id: null, ready: 0 };
  const s = openSocket(q, (msg) => {
    if (msg.type === 'your-id') {
      p.id = msg.id;
      s.ws.send(JSON.stringify({ type: 'device-info', screenW: w, screenH: h, refreshHz: 60 }));
    } else if (msg.type === 'stream-ready') {
      p.ready += 1;
    }
  });
  s.ws.once('open', () => s.ws.send(JSON.stringify({ type: 'register-mobile' })));
  return Object.assign(p, s);
}

// Keeps `CROWD` phones coming and going until `until`; resolves once the
// last of them has closed.
async function churn(q, until) {
  let made = 0;
  const member = async () => {
    while (Date.now() < until) {
      const p = phone(q, made % 2 ? 2400 : 1080, made % 2 ? 1080 : 2400);
      made += 1;
      await new Promise((r) => setTimeout(r, 100 + Math.random() * 1400));
      p.ws.terminate();
      await p.closed;
    }
  };
  await Promise.all(Array.from({ length: CROWD }, member));
  return made;
}

test('a crowd of coming and going phones leaves the list right and the memory as it was', async (t) => {
  const x = await startX('xorg');
  t.after(() => x.stop());
  const q = await Quillmar.start(x);
  t.after(() => q.stop());

  const desk = desktop(q);
  t.after(() => desk.ws.terminate());
  const steady = phone(q);
  t.after(() => steady.ws.terminate());
  await q.until(() => steady.ready === 1, 'the steady phone\'s stream', 30000);
  await q.until(() => desk.phones.size === 1, 'the desktop page to know the steady phone');
  const before = rssMiB(q.proc.pid);

  const made = await churn(q, Date.now() + CHURN_MS);
  const ended = Date.now();
  let listRight = true;
  await poll(() => desk.phones.size === 1 && desk.phones.has(steady.id), 'the desktop page\'s list', LIST_RIGHT_MS)
    .catch(() => { listRight = false; });
  const listMs = Date.now() - ended;
  const listSize = desk.phones.size;
  // The memory is given back once the last connection has been let go.
  let after = rssMiB(q.proc.pid);
  await poll(() => { after = rssMiB(q.proc.pid); return after <= before + MEMORY_SLACK_MIB; }, 'the memory', 10000)
    .catch(() => {});
  t.diagnostic(`${made} phones in ${CHURN_MS / 1000} s; list right after ${listMs} ms (${listSize} known); ` +
               `memory ${before.toFixed(1)} MiB before, ${after.toFixed(1)} MiB after; ` +
               `the steady phone's streams: ${steady.ready}`);
  assert.ok(listRight, `the desktop page still knows ${listSize} phones ${LIST_RIGHT_MS} ms after the end`);
  assert.ok(after <= before + MEMORY_SLACK_MIB, `memory ${after.toFixed(1)} MiB, ${before.toFixed(1)} MiB before`);
  assert.equal(steady.ready, 1, 'phones of the display\'s size restarted the steady phone\'s stream');
  assert.equal(steady.ws.readyState, WebSocket.OPEN);
});
