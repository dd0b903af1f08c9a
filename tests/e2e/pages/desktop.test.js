'use strict';
// The desktop page (home view) in Chromium against the fake API and hub.

const test = require('node:test');
const assert = require('node:assert/strict');
const { FakeServer, launchBrowser, openPage, WAIT_MS } = require('./harness');

let browser;
test.before(async () => { browser = await launchBrowser(); });
test.after(async () => { await browser.close(); });

async function openDesktop(t, opts = {}) {
  const srv = await new FakeServer().start();
  if (opts.server) opts.server(srv);
  const ctx = await browser.newContext({ viewport: { width: 390, height: 770 }, locale: opts.locale || 'ja-JP' });
  if (opts.init) await ctx.addInitScript(opts.init);
  const page = await openPage(t, ctx, srv.url + '/', () => srv.close());
  return { srv, page };
}

const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
const shown = (page, id) => page.waitForFunction((i) => {
  const el = document.getElementById(i);
  return el && !el.closest('[hidden]');
}, id, { timeout: WAIT_MS });
const hidden = (page, id) => page.evaluate((i) => !!document.getElementById(i).closest('[hidden]'), id);

test('registers as the host, sends the first panel view and lights the pills', async (t) => {
  const { srv, page } = await openDesktop(t);
  await srv.message('register-host');
  const pv = await srv.call('POST', '/api/panel-view');
  assert.deepEqual(pv.body, { ext: null });
  await page.waitForFunction(() => document.getElementById('pill-ws').classList.contains('on'), null, { timeout: WAIT_MS });
  const host = srv.conns.find((c) => c.role === 'host');
  host.ws.send(JSON.stringify({ type: 'mobile-joined', id: 'p1' }));
  await page.waitForFunction(() => document.getElementById('pill-st').classList.contains('act'), null, { timeout: WAIT_MS });
  host.ws.send(JSON.stringify({ type: 'mobile-joined', id: 'p2' }));
  host.ws.send('not json');
  host.ws.send(JSON.stringify({ type: 'mobile-left', id: 'p1' }));
  // Lit while a phone is left, dark with the last one gone.
  await page.waitForFunction(() => phonesHere.size === 1, null, { timeout: WAIT_MS });
  assert.ok(await page.evaluate(() => document.getElementById('pill-st').classList.contains('act')));
  host.ws.send(JSON.stringify({ type: 'mobile-left', id: 'p2' }));
  await page.waitForFunction(() => document.getElementById('pill-st').className === 'pill', null, { timeout: WAIT_MS });
  // A lost socket reconnects, without a second first-panel-view.
  srv.dropSockets();
  await srv.until(() => srv.messages.filter((m) => m.msg.type === 'register-host').length >= 2, 'the second registration');
  assert.equal(srv.calls.filter((c) => c.path === '/api/panel-view').length, 1);
});

test('shows the phone address and QR code, and another address changes both', async (t) => {
  const { srv, page } = await openDesktop(t);
  await page.waitForFunction(() => !document.getElementById('qr-img').hidden, null, { timeout: WAIT_MS });
  assert.equal(await text(page, 'mob-url'), 'http://192.168.1.5:3000/mobile?key=0123456789abcdef0123456789abcdef');
  assert.ok(await hidden(page, 'qr-ph'));
  assert.match(await page.evaluate(() => document.getElementById('qr-img').src), /^data:image\/png;base64,iVBOR/);
  const options = await page.evaluate(() => [...document.querySelectorAll('#ip-sel option')].map((o) => [o.value, o.textContent, o.selected]));
  assert.deepEqual(options, [
    ['192.168.1.5', '[WiFi] 192.168.1.5  (wlan0)', true],
    ['10.0.0.7', '[有線] 10.0.0.7  (eth0)', false],
    ['172.20.0.2', '[その他] 172.20.0.2  (docker0)', false],
  ]);
  await srv.call('GET', '/api/netcheck');
  const from = srv.calls.length;
  srv.api['GET /api/info'] = ((orig) => (c) => ({ ...orig(c), qr: 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGP4DwABAQEAWk1v8QAAAABJRU5ErkJggg==' }))(srv.api['GET /api/info']);
  await page.selectOption('#ip-sel', '10.0.0.7');
  const info = await srv.until(() => srv.calls.slice(from).find((c) => c.path === '/api/info'), 'the info call');
  assert.deepEqual(info.query, { ip: '10.0.0.7' });
  await page.waitForFunction(() => document.getElementById('mob-url').textContent.includes('10.0.0.7'), null, { timeout: WAIT_MS });
  await page.waitForFunction(() => document.getElementById('qr-img').src.endsWith('ErkJggg=='), null, { timeout: WAIT_MS });
  const nc = await srv.until(() => srv.calls.slice(from).find((c) => c.path === '/api/netcheck'), 'the netcheck call');
  assert.deepEqual(nc.query, { ip: '10.0.0.7' });
});

// The computer's address changes while the page is open (a new lease, another
// network): the list, the address, its QR code and the warning follow.
test('the address, its QR code and the warning follow a change of the computer\'s address within seconds', async (t) => {
  let ips = [{ ip: '192.168.1.5', name: 'wlan0', type: 'wifi' }, { ip: '10.0.0.7', name: 'eth0', type: 'ethernet' }];
  const { srv, page } = await openDesktop(t, {
    server: (s) => {
      s.api['GET /api/info'] = (c) => {
        const ip = c.query.ip || ips[0].ip;
        return { ip, ips, mobileUrl: `http://${ip}:3000/mobile?key=${s.key}`, qr: 'data:image/png;base64,' + Buffer.from(ip).toString('base64'), lastMobileIp: '192.168.1.5' };
      };
    },
  });
  const shows = (ip, ms = WAIT_MS) => page.waitForFunction((want) => document.getElementById('mob-url').textContent === `http://${want}:3000/mobile?key=${KEY}` &&
    document.getElementById('qr-img').src.endsWith(btoa(want)), ip, { timeout: ms });
  await shows('192.168.1.5');
  assert.ok(await hidden(page, 'ip-warn'));
  await page.selectOption('#ip-sel', '10.0.0.7');
  await shows('10.0.0.7');
  // The picked address stays while it is listed ...
  ips = [{ ip: '192.168.1.5', name: 'wlan0', type: 'wifi' }, { ip: '10.0.0.7', name: 'eth0', type: 'ethernet' }, { ip: '10.8.0.2', name: 'tun0', type: 'other' }];
  await page.waitForFunction(() => document.querySelectorAll('#ip-sel option').length === 3, null, { timeout: 6000 });
  assert.equal(await page.evaluate(() => document.getElementById('ip-sel').value), '10.0.0.7');
  assert.equal(await text(page, 'mob-url'), 'http://10.0.0.7:3000/mobile?key=0123456789abcdef0123456789abcdef');
  // ... and when the computer has other addresses, the first of them is shown, with the warning.
  ips = [{ ip: '192.168.1.77', name: 'wlan0', type: 'wifi' }];
  const from = srv.calls.length;
  await shows('192.168.1.77', 6000);
  assert.ok(srv.calls.length - from < 10, 'the address is asked for every few seconds, not all the time');
  const options = await page.evaluate(() => [...document.querySelectorAll('#ip-sel option')].map((o) => [o.textContent, o.selected]));
  assert.deepEqual(options, [['[WiFi] 192.168.1.77  (wlan0)', true]]);
  await shown(page, 'ip-warn');
  assert.match(await page.evaluate(() => document.getElementById('ip-warn-body').textContent), /192\.168\.1\.5/);
});

test('warns once at load when the last phone address is gone, with the address as text', async (t) => {
  const info = (last) => (orig) => (c) => ({ ...orig(c), lastMobileIp: last });
  {
    const { page } = await openDesktop(t, { server: (s) => { s.api['GET /api/info'] = info('192.168.1.99')(s.api['GET /api/info']); } });
    await shown(page, 'ip-warn');
    const body = await page.evaluate(() => document.getElementById('ip-warn-body').innerHTML);
    assert.match(body, /^<p>前回スマホがつないだ <b>192\.168\.1\.99<\/b> ではなくなったため/);
    assert.match(body, /<p>毎回同じ IP にするには/);
  }
  {
    const evil = '1.2.3.4<img src=x onerror="window.hacked=1">';
    const { page } = await openDesktop(t, { server: (s) => { s.api['GET /api/info'] = info(evil)(s.api['GET /api/info']); } });
    await shown(page, 'ip-warn');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#ip-warn-body img').length), 0);
    assert.equal(await page.evaluate(() => document.querySelector('#ip-warn-body b').textContent), evil);
  }
  for (const last of [null, '10.0.0.7']) {
    const { srv, page } = await openDesktop(t, { server: (s) => { s.api['GET /api/info'] = info(last)(s.api['GET /api/info']); } });
    await page.waitForFunction(() => document.querySelectorAll('#ip-sel option').length === 3, null, { timeout: WAIT_MS });
    assert.ok(await hidden(page, 'ip-warn'), `no warning for ${last}`);
    void srv;
  }
});

test('permission warnings appear within 3 s, say what to change on Linux, are not redrawn while unchanged, and offer no button', async (t) => {
  const { srv, page } = await openDesktop(t);
  await srv.call('GET', '/api/permissions');
  assert.ok(await hidden(page, 'perm-warn'));
  srv.api['GET /api/permissions'] = () => ({ screenCapture: 'denied', accessibility: 'granted', screenCaptureReason: 'unreadable' });
  await shown(page, 'perm-warn');
  assert.equal(await text(page, 'perm-warn-title'), '画面を取り込めません');
  const body = () => page.evaluate(() => document.getElementById('perm-warn-body').innerHTML);
  assert.match(await body(), /^<p><b>画面の取り込み<\/b>: X サーバーが画面を読ませてくれない/);
  await page.evaluate(() => { document.querySelector('#perm-warn-body p').dataset.mark = 'kept'; });
  const polls = srv.calls.filter((c) => c.path === '/api/permissions').length;
  await srv.until(() => srv.calls.filter((c) => c.path === '/api/permissions').length > polls, 'another poll', 5000);
  assert.equal(await page.evaluate(() => document.querySelector('#perm-warn-body p').dataset.mark), 'kept');

  // A Wayland session: log in to an X11 one.
  srv.api['GET /api/permissions'] = () => ({ screenCapture: 'denied', accessibility: 'granted', screenCaptureReason: 'wayland' });
  await page.waitForFunction(() => document.getElementById('perm-warn-body').textContent.includes('GNOME on Xorg'), null, { timeout: WAIT_MS });
  assert.match(await body(), /^<p><b>Wayland セッション<\/b>:/);

  srv.api['GET /api/permissions'] = () => ({ screenCapture: 'denied', accessibility: 'denied', screenCaptureReason: 'no-display' });
  await page.waitForFunction(() => document.getElementById('perm-warn-title').textContent === '画面の取り込みと入力の注入ができません', null, { timeout: WAIT_MS });
  // Without an X display input fails for the same reason: no word of a missing XTEST.
  assert.match(await body(), /^<p><b>X ディスプレイ<\/b>: [^<]*<\/p>$/);
  // Nothing here can grant either: no button asks for it.
  assert.equal(await page.evaluate(() => document.querySelectorAll('#perm-warn-body button').length), 0);
  assert.ok(!srv.calls.some((c) => c.path === '/api/permissions/request'));
  srv.api['GET /api/permissions'] = () => ({ screenCapture: 'granted', accessibility: 'granted' });
  await page.waitForFunction(() => document.getElementById('perm-warn').hidden, null, { timeout: WAIT_MS });
});

test('a failed set-up shows its texts and waits for the retry; ready shows the displays', async (t) => {
  const failed = {
    state: 'failed', message: '仮想ディスプレイを作成できませんでした',
    hint: 'もう一度試しても直らないときは、Quillmar を終了してから起動し直してください。それでも直らない場合は、端末から quillmar を起動すると、そこにログが出ます。',
    detail: 'no spare output: DUMMY1 <b>busy</b>',
  };
  const { srv, page } = await openDesktop(t, { locale: 'en-US', server: (s) => { s.desktopLang = 'en'; s.api['GET /api/setup'] = () => failed; } });
  await shown(page, 'btn-retry');
  assert.equal(await text(page, 'setup-icon'), '⚠️');
  assert.equal(await text(page, 'setup-title'), 'Could not get ready');
  assert.equal(await text(page, 'setup-msg'), 'Could not create the virtual display');
  assert.match(await text(page, 'setup-hint'), /^If trying again does not help/);
  assert.equal(await text(page, 'setup-detail'), failed.detail);
  assert.ok(await hidden(page, 'disp-sec'));
  const polls = srv.calls.filter((c) => c.path === '/api/setup').length;
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(srv.calls.filter((c) => c.path === '/api/setup').length, polls, 'polling stopped');
  let n = 0;
  srv.api['GET /api/setup'] = () => (++n < 3 ? { state: 'preparing', message: '仮想ディスプレイを作成しています…' } : { state: 'ready' });
  await page.click('#btn-retry');
  await srv.call('POST', '/api/setup/retry');
  await page.waitForFunction(() => document.getElementById('setup-msg').textContent === 'Creating the virtual display…', null, { timeout: WAIT_MS });
  await page.waitForFunction(() => document.getElementById('setup').hidden, null, { timeout: WAIT_MS });
  await shown(page, 'disp-sec');
  const items = await page.evaluate(() => [...document.querySelectorAll('.disp-item')].map((e) => [e.textContent, e.classList.contains('selected')]));
  assert.deepEqual(items, [['Display 1: 1920×1080Primary', false], ['Display 2: 2532×1170Virtual', true]]);
  await page.click('.disp-item >> nth=0');
  assert.ok(await page.evaluate(() => document.querySelector('.disp-item').classList.contains('selected')));
});

// Mirroring captures the user's own monitor: the list says so, not "Virtual".
test('a mirrored monitor is labelled as mirrored, not as a virtual display', async (t) => {
  const { page } = await openDesktop(t, {
    locale: 'en-US',
    server: (s) => {
      s.desktopLang = 'en';
      s.api['GET /api/displays'] = () => [{ index: 0, width: 1920, height: 1080, isPrimary: true, isVirtual: true }];
      s.api['GET /api/vd/status'] = () => ({ created: false, method: 'mirror', output: '', width: 1920, height: 1080, fps: 60 });
    },
  });
  await page.waitForFunction(() => document.querySelectorAll('.disp-item').length === 1, null, { timeout: WAIT_MS });
  assert.equal(await page.evaluate(() => document.querySelector('.disp-item').textContent), 'Display 1: 1920×1080PrimaryMirrored');
});

test('a page whose server has gone says so instead of its last phase', async (t) => {
  const streaming = { phase: 'streaming', rotated: false, showCursor: true, highFps: false, fps: 60, webrtcAvailable: false };
  const { srv, page } = await openDesktop(t, { server: (s) => { s.api['GET /api/state'] = () => streaming; } });
  await page.waitForFunction(() => document.getElementById('info-card').classList.contains('streaming'), null, { timeout: WAIT_MS });
  await srv.close();
  await page.waitForFunction(() => document.getElementById('info-card').classList.contains('gone'), null, { timeout: WAIT_MS });
  assert.equal(await text(page, 'info-txt'), 'Quillmar のサーバーから返事がありません。Quillmar が動いているか確かめてください');
  assert.ok(await hidden(page, 'btn-stop'));
  assert.equal(await page.evaluate(() => document.getElementById('pill-st').className), 'pill');
});

test('the switches call their routes and follow /api/state', async (t) => {
  let state = { phase: 'idle', rotated: false, showCursor: true, highFps: false, fps: 60, webrtcAvailable: false };
  const { srv, page } = await openDesktop(t, { server: (s) => { s.api['GET /api/state'] = () => state; } });
  await srv.call('GET', '/api/state');
  assert.ok(await hidden(page, 'toggle-hfps'), 'no frame-rate switch without WebRTC');
  await page.click('#chk-cursor');
  const cur = await srv.call('POST', '/api/cursor');
  assert.deepEqual(cur.body, { show: false });
  state = { ...state, showCursor: false, webrtcAvailable: true };
  await shown(page, 'toggle-hfps');
  assert.equal(await page.isChecked('#chk-cursor'), false);
  await page.click('#chk-hfps');
  const hf = await srv.call('POST', '/api/high-fps');
  assert.deepEqual(hf.body, { on: true });
  // The server's later word wins.
  state = { ...state, highFps: false, showCursor: true };
  await page.waitForFunction(() => !document.getElementById('chk-hfps').checked && document.getElementById('chk-cursor').checked, null, { timeout: WAIT_MS });
  assert.equal(await text(page, 'hfps-now'), '');
  state = { ...state, phase: 'streaming', fps: 120, highFps: true };
  await page.waitForFunction(() => document.getElementById('hfps-now').textContent === ' 今は 120fps', null, { timeout: WAIT_MS });
});

test('streaming shows its card, rotate and stop; rotation errors come translated', async (t) => {
  let state = { phase: 'streaming', rotated: false, showCursor: true, highFps: false, fps: 60, webrtcAvailable: true };
  const { srv, page } = await openDesktop(t, {
    locale: 'en-US',
    server: (s) => {
      s.desktopLang = 'en';
      s.api['GET /api/state'] = () => state;
      s.api['POST /api/vd/rotate'] = () => ({ ok: false, error: 'モバイルが接続されていません' });
    },
  });
  await shown(page, 'btn-stop');
  assert.equal(await text(page, 'info-txt'), 'Streaming');
  assert.ok(await page.evaluate(() => document.getElementById('info-card').classList.contains('streaming')));
  assert.ok(await page.evaluate(() => document.getElementById('pill-st').classList.contains('act')));
  assert.ok(await hidden(page, 'disp-sec'));
  assert.equal(await text(page, 'btn-rotate'), '⇄ Switch to portrait');
  assert.ok(await hidden(page, 'nav-rotate'), 'the menu copy only in an extension view');
  await page.click('#btn-rotate');
  const rot = await srv.call('POST', '/api/vd/rotate');
  assert.deepEqual(rot.body, {});
  await page.waitForFunction(() => document.getElementById('info-txt').textContent.startsWith('Could not switch'), null, { timeout: WAIT_MS });
  assert.equal(await text(page, 'info-txt'), 'Could not switch the orientation: No phone is connected');
  state = { ...state, rotated: true };
  await page.waitForFunction(() => document.getElementById('btn-rotate').textContent === '⇄ Back to landscape', null, { timeout: WAIT_MS });
  await page.click('#btn-stop');
  const stop = await srv.call('POST', '/api/capture/stop');
  assert.deepEqual(stop.body, {});
  state = { ...state, phase: 'idle' };
  await page.waitForFunction(() => document.getElementById('info-txt').textContent === 'Waiting for a phone to connect', null, { timeout: WAIT_MS });
  assert.ok(await hidden(page, 'btn-stop'));
  assert.ok(await hidden(page, 'btn-rotate'));
});

test('a new key is made only after confirming, and the page then reloads', async (t) => {
  const { srv, page } = await openDesktop(t);
  await srv.message('register-host');
  page.once('dialog', (d) => d.dismiss());
  await page.click('#btn-key-reset');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(srv.calls.filter((c) => c.path === '/api/key/regenerate').length, 0);
  let asked = '';
  page.once('dialog', (d) => { asked = d.message(); d.accept(); });
  const reloaded = page.waitForEvent('load', { timeout: WAIT_MS });
  await page.click('#btn-key-reset');
  await srv.call('POST', '/api/key/regenerate');
  await reloaded;
  assert.match(asked, /^接続キーを作り直しますか？\n\n/);
  // A refusal alerts instead.
  srv.api['POST /api/key/regenerate'] = () => ({ status: 403, text: 'PC 本体からのみ操作できます' });
  page.once('dialog', (d) => d.accept());  // the question
  const alerted = new Promise((resolve) => {
    page.on('dialog', (d) => { if (d.type() === 'alert') { resolve(d.message()); d.accept(); } });
  });
  await page.click('#btn-key-reset');
  assert.equal(await alerted, '接続キーを作り直せませんでした');
  assert.equal(srv.calls.filter((c) => c.path === '/api/key/regenerate').length, 2);
});

// A new key made in another desktop page: this one is on the computer, where
// "/" needs no key, and takes the new key by loading again; its socket never
// goes on with the dead one.
test('a page whose key was made anew elsewhere loads again with the new one, its socket not retrying the old', async (t) => {
  const { srv, page } = await openDesktop(t);
  await srv.message('register-host');
  await page.waitForFunction(() => document.getElementById('mob-url').textContent.startsWith('http://'), null, { timeout: WAIT_MS });
  const NEW_KEY = 'fedcba9876543210fedcba9876543210';
  const reloaded = page.waitForEvent('load', { timeout: WAIT_MS });
  srv.key = NEW_KEY;
  srv.dropSockets();
  await reloaded;
  assert.equal(await page.evaluate(() => KEY), NEW_KEY);
  await srv.until(() => srv.conns.some((c) => c.role === 'host' && !c.closed), 'the page registered again');
  assert.equal(srv.refusedSockets, 0, 'no socket tried with the old key');
  // The page's own reset then works as ever.
  const again = page.waitForEvent('load', { timeout: WAIT_MS });
  page.once('dialog', (d) => d.accept());
  await page.click('#btn-key-reset');
  await again;
});

// WebKitGTK, which the window shows the page in, binds no reload key; the
// page does (a key pressed into the page, as Chromium headless has no
// accelerators either).
test('F5 and Ctrl+R load the page again', async (t) => {
  const { page } = await openDesktop(t);
  for (const key of ['F5', 'Control+r']) {
    const reloaded = page.waitForEvent('load', { timeout: WAIT_MS });
    await page.keyboard.press(key);
    await reloaded;
  }
});

test('window-size messages go through window.ipc only when a view asks for a size', async (t) => {
  const { page } = await openDesktop(t, {
    init: () => { window.sent = []; window.ipc = { postMessage: (s) => window.sent.push(JSON.parse(s)) }; },
  });
  await page.waitForFunction(() => document.getElementById('pill-ws').classList.contains('on'), null, { timeout: WAIT_MS });
  assert.deepEqual(await page.evaluate(() => window.sent), [], 'home alone never resizes');
  const sent = await page.evaluate(() => {
    showView('pad', 'settings.html', { width: 800, height: 600 });
    showView('home');
    showView('other', 'index.html');
    return window.sent;
  });
  assert.deepEqual(sent, [{ type: 'resize', width: 800, height: 681 }, { type: 'resize', width: 390, height: 770 }]);
});

test('the extension contract sends "ext" messages, hands those of its id to its handlers and calls keyed routes', async (t) => {
  const { srv, page } = await openDesktop(t, { locale: 'en-US' });
  const reg = await srv.message('register-host');
  const from = srv.messages.length;
  await page.evaluate(() => {
    window.got = [];
    window.quillExt.on('pad', (m) => window.got.push(m.value));
    window.quillExt.send('pad', { value: 1 });
  });
  const sent = await srv.message('ext', from);
  assert.deepEqual(sent.msg, { value: 1, type: 'ext', ext: 'pad' });
  const host = srv.conns[reg.conn].ws;
  host.send(JSON.stringify({ type: 'ext', ext: 'other', value: 3 }));
  host.send(JSON.stringify({ type: 'ext', ext: 'pad', value: 2 }));
  await page.waitForFunction(() => window.got.length > 0, null, { timeout: WAIT_MS });
  assert.deepEqual(await page.evaluate(() => window.got), [2]);
  assert.equal(await page.evaluate(() => window.quillExt.os), 'linux');
  // Extensions call the keyed routes with the page's key.
  assert.equal(await page.evaluate(async () => (await window.quillApi('/api/state', { cache: 'no-store' })).status), 200);
});
