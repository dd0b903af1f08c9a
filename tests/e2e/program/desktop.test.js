'use strict';
// The desktop page served by the real program to this machine: the phone
// address and its QR code, the switches against the program's own state, and
// the key reset that closes an open phone.

const test = require('node:test');
const assert = require('node:assert/strict');
const { openPage, phoneContext } = require('../pages/harness');
const { NO_RTC, pictureShown } = require('../pages/phone_util');
const { useProgram, poll, SPY, WAIT_MS } = require('./program');

const world = useProgram({ display: 'xvfb', quillmar: { env: { QUILLMAR_LANG: 'en' } } });

async function openDesktop(t) {
  const ctx = await world.browser.newContext({ viewport: { width: 390, height: 770 }, locale: 'en-US' });
  return openPage(t, ctx, `http://localhost:${world.q.port}/`);
}

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const state = async () => (await world.q.request('GET', '/api/state')).json;

test('shows the QR code and the phone address with the key', async (t) => {
  const page = await openDesktop(t);
  await page.waitForFunction(() => !document.getElementById('qr-img').hidden && document.getElementById('mob-url').textContent, null, { timeout: WAIT_MS });
  const url = await text(page, 'mob-url');
  assert.match(url, new RegExp(`^http://[0-9.]+:${world.q.port}/mobile\\?key=${world.q.key}$`));
  const qr = await page.evaluate(() => {
    const img = document.getElementById('qr-img');
    return { src: img.src.slice(0, 30), w: img.naturalWidth, h: img.naturalHeight, complete: img.complete };
  });
  assert.match(qr.src, /^data:image\/png;base64,iVBOR/);
  assert.ok(qr.complete && qr.w > 0 && qr.w === qr.h, JSON.stringify(qr));
  // The address the picker shows is the one the program offers for it.
  const ip = new URL(url).hostname;
  const info = (await world.q.request('GET', `/api/info?ip=${ip}`)).json;
  assert.equal(info.mobileUrl, url);
});

test('the switches call their routes and follow /api/state', async (t) => {
  const page = await openDesktop(t);
  await page.waitForFunction(() => document.getElementById('chk-cursor'), null, { timeout: WAIT_MS });
  const before = await state();
  await poll(async () => (await page.isChecked('#chk-cursor')) === before.showCursor, 'the cursor switch to show the state');
  await page.click('#chk-cursor');
  await poll(async () => (await state()).showCursor === !before.showCursor, 'the cursor setting to change');
  // Changed elsewhere: the page follows the program's word.
  const r = await world.q.request('POST', '/api/cursor', { show: before.showCursor });
  assert.equal(r.status, 200, r.body);
  await poll(async () => (await page.isChecked('#chk-cursor')) === before.showCursor, 'the switch to follow /api/state');

  if ((await state()).webrtcAvailable) {
    await page.waitForFunction(() => !document.getElementById('toggle-hfps').closest('[hidden]'), null, { timeout: WAIT_MS });
    const hf = (await state()).highFps;
    await page.click('#chk-hfps');
    await poll(async () => (await state()).highFps === !hf, 'the frame-rate setting to change');
    await world.q.request('POST', '/api/high-fps', { on: hf });
    await poll(async () => (await page.isChecked('#chk-hfps')) === hf, 'the frame-rate switch to follow');
  }
});

test('the key reset after confirming gives every desktop page the new address key and closes the open phone', async (t) => {
  const phoneCtx = await phoneContext(world.browser, { locale: 'en-US' });
  t.after(() => phoneCtx.close());
  await phoneCtx.addInitScript(NO_RTC);
  await phoneCtx.addInitScript(SPY);
  const phone = await phoneCtx.newPage();
  await phone.goto(world.q.phoneUrl());
  await poll(() => phone.evaluate(() => window.spy.hub.some((m) => m.type === 'your-id')), 'the phone to register');
  await pictureShown(phone);

  const page = await openDesktop(t);
  // A second desktop page (the window, say) that does not make the key.
  const other = await openDesktop(t);
  const oldKey = world.q.key;
  await page.waitForFunction((k) => document.getElementById('mob-url').textContent.endsWith(k), oldKey, { timeout: WAIT_MS });
  await other.waitForFunction((k) => document.getElementById('mob-url').textContent.endsWith(k), oldKey, { timeout: WAIT_MS });
  // Declined: nothing changes.
  page.once('dialog', (d) => d.dismiss());
  await page.click('#btn-key-reset');
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(world.q.key, oldKey);
  assert.equal(await phone.evaluate(() => window.spy.closes.length), 0);

  page.once('dialog', (d) => d.accept());
  await page.click('#btn-key-reset');
  await poll(() => world.q.key !== oldKey, 'a new key');
  const newKey = world.q.key;
  await page.waitForFunction((k) => document.getElementById('mob-url').textContent.endsWith(`key=${k}`), newKey, { timeout: WAIT_MS });
  // The other page loads again by itself, with the new key, its address and QR code.
  await poll(() => other.evaluate((k) => KEY === k && document.getElementById('mob-url').textContent.endsWith(`key=${k}`) &&
    !document.getElementById('qr-img').hidden, newKey).catch(() => false), 'the other page on the new key');
  await poll(() => phone.evaluate(() => window.spy.closes.length >= 1), 'the phone connection to close');
  await phone.waitForFunction(() => document.getElementById('status-text').textContent.startsWith('The connection key has changed'), null, { timeout: WAIT_MS });
  // Headless, the terminal is where the user finds the phone's new address.
  await world.q.until(() => new RegExp(`Address to open on the phone: http://[^ ]+:${world.q.port}/mobile\\?key=${newKey}\n`).test(world.q.log),
    'the new phone address on standard output');
});

test('neither page gets a refusal for anything it loads, the icon the browser asks for included', async (t) => {
  const refused = [];
  const watch = (page) => page.on('response', (r) => { if (r.status() >= 400) refused.push(`${r.status()} ${new URL(r.url()).pathname}`); });
  const desktop = await openDesktop(t);
  watch(desktop);
  await desktop.reload();
  await desktop.waitForFunction(() => !document.getElementById('qr-img').hidden, null, { timeout: WAIT_MS });
  const phoneCtx = await phoneContext(world.browser, { locale: 'en-US' });
  t.after(() => phoneCtx.close());
  await phoneCtx.addInitScript(NO_RTC);
  const phone = await phoneCtx.newPage();
  watch(phone);
  await phone.goto(world.q.phoneUrl());
  await pictureShown(phone);
  const icon = await world.q.request('GET', '/favicon.ico');
  assert.equal(icon.status, 200);
  await poll(async () => (await desktop.evaluate(() => fetch('/favicon.ico').then((r) => r.status))) === 200, 'the icon without a key');
  assert.deepEqual(refused, []);
});
