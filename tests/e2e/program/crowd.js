'use strict';
// A crowd of "/ws" pages against the real program: a desktop page that keeps
// the list of phones it is told of, phones that register and tell their
// screen, and a crowd of them coming and going (phone_churn.test.js, and its
// memory in bench/load/churn.js).

const WebSocket = require('ws');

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

// Keeps `crowd` phones coming and going until `until`; resolves once the
// last of them has closed.
async function churn(q, until, crowd = 100) {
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
  await Promise.all(Array.from({ length: crowd }, member));
  return made;
}

module.exports = { openSocket, desktop, phone, churn };
