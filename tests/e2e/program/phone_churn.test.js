'use strict';
// A crowd of phones that come and go (100 at a time, each staying well under
// two seconds, all of one screen size) against the real program on the dummy
// Xorg: afterwards the desktop page's list of phones is right within 2 s and a
// phone that stayed the whole time kept its one stream (nobody changed the
// display's size). The memory the program holds before and after is measured
// in bench/load/churn.js.

const test = require('node:test');
const assert = require('node:assert/strict');
const WebSocket = require('ws');
const { Quillmar, startX, poll } = require('./program');
const { desktop, phone, churn } = require('./crowd');

const CHURN_MS = Number(process.env.QM_CHURN_MS || 30000);
const LIST_RIGHT_MS = 2000;

test('a crowd of coming and going phones leaves the list right and the steady phone its stream', async (t) => {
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

  const made = await churn(q, Date.now() + CHURN_MS);
  const ended = Date.now();
  let listRight = true;
  await poll(() => desk.phones.size === 1 && desk.phones.has(steady.id), 'the desktop page\'s list', LIST_RIGHT_MS)
    .catch(() => { listRight = false; });
  const listMs = Date.now() - ended;
  const listSize = desk.phones.size;
  t.diagnostic(`${made} phones in ${CHURN_MS / 1000} s; list right after ${listMs} ms (${listSize} known); ` +
               `the steady phone's streams: ${steady.ready}`);
  assert.ok(listRight, `the desktop page still knows ${listSize} phones ${LIST_RIGHT_MS} ms after the end`);
  assert.equal(steady.ready, 1, 'phones of the display\'s size restarted the steady phone\'s stream');
  assert.equal(steady.ws.readyState, WebSocket.OPEN);
});
