'use strict';
// The real program on a headless GNOME session (its GNOME-Wayland backend):
// a phone registers, the compositor makes a virtual monitor of the phone's
// size, a Wayland client's window on it reaches the phone over WebRTC and
// "/stream", and the phone's touch reaches that client. One session for the
// file. Runs inside a loopback-only network namespace (see CMakeLists.txt).

const test = require('node:test');
const assert = require('node:assert/strict');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { phoneContext } = require('../pages/harness');
const { useProgram, poll, SPY, WAIT_MS } = require('./program');

const RTC_ARGS = ['--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'];
const ROOT = path.resolve(__dirname, '../../..');
const COLOUR = [0x20, 0xc0, 0x40];

test.before(() => {
  assert.deepEqual(Object.keys(os.networkInterfaces()), ['lo'], 'runs only in a loopback-only network namespace');
});
const world = useProgram({ display: 'gnome', quillmar: { env: { QUILLMAR_RTC_LOOPBACK: '1' } }, browserArgs: RTC_ARGS });

// tests/support/gnome_client.py fullscreen on the display; its event lines.
function client(vd) {
  const hex = COLOUR.map((c) => c.toString(16).padStart(2, '0')).join('');
  const proc = spawn('/usr/bin/python3', [path.join(ROOT, 'tests/support/gnome_client.py'),
    String(vd.x), String(vd.y), String(vd.width), String(vd.height), hex], {
    env: { ...world.x.env, GDK_BACKEND: 'wayland', NO_AT_BRIDGE: '1' }, stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = [];
  readline.createInterface({ input: proc.stdout }).on('line', (l) => lines.push(l));
  const saw = (re, what) => poll(() => lines.find((l) => re.test(l)), what).catch((e) => {
    throw new Error(`${e.message}; the client saw: ${lines.join(' / ')}\n${world.q.log.slice(-2000)}`);
  });
  return { proc, lines, saw };
}

const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 12);

// Its start-up lines say what holds under GNOME, not the X11 words.
test('says the virtual display is made through GNOME\'s screen cast', () => {
  assert.match(world.q.log, /^driver_dir = none \(the virtual display is made through GNOME's screen cast\)$/m);
});

test('a Wayland window on the phone-sized virtual monitor reaches WebRTC and "/stream", and a tap reaches it', async (t) => {
  const ctx = await phoneContext(world.browser, { locale: 'en-US' });
  t.after(() => ctx.close());
  await ctx.grantPermissions(['camera', 'microphone'], { origin: world.q.url });
  await ctx.addInitScript(SPY);
  const page = await ctx.newPage();
  await page.goto(world.q.phoneUrl());
  assert.match(world.q.log, /desktop backend: gnome-wayland/);

  const vd = await world.q.until(async () => {
    const r = await world.q.request('GET', '/api/displays');
    return r.status === 200 && r.json.find((d) => d.isVirtual && d.width === 2532 && d.height === 1170);
  }, 'the phone-sized virtual monitor').catch((e) => { throw new Error(`${e.message}\n${world.q.log.slice(-3000)}`); });
  const c = client(vd);
  t.after(() => c.proc.kill());
  await c.saw(/^ready$/, 'the client on the virtual monitor');

  // The WebRTC track shows the client's colour.
  await page.waitForFunction(() => document.getElementById('stream-video').classList.contains('visible'), null, { timeout: WAIT_MS });
  await poll(async () => near(await page.evaluate(() => {
    const v = document.getElementById('stream-video');
    const cv = document.createElement('canvas');
    cv.width = 8; cv.height = 8;
    const g = cv.getContext('2d');
    g.drawImage(v, v.videoWidth / 2 - 4, v.videoHeight / 2 - 4, 8, 8, 0, 0, 8, 8);
    return Array.from(g.getImageData(4, 4, 1, 1).data.slice(0, 3));
  }), COLOUR), 'the client\'s colour in the WebRTC video');

  // "/stream" carries it too. Its first JPEG may be the one held from before
  // the window (JPEG encoding pauses while only WebRTC watches): the pictures
  // are read, decoded by the browser, until one shows the window, 40 at most.
  const jpeg = await page.evaluate(async ({ url, want }) => {
    const ctl = new AbortController();
    const r = await fetch(url, { signal: ctl.signal });
    const reader = r.body.getReader();
    let buf = new Uint8Array(0);
    let last = null;
    for (let pictures = 0; pictures < 40;) {
      const { value, done } = await reader.read();
      if (done) break;
      const n = new Uint8Array(buf.length + value.length);
      n.set(buf); n.set(value, buf.length); buf = n;
      let s = -1, e = -1;
      for (let i = 0; i + 1 < buf.length; i++) {
        if (buf[i] === 0xff && buf[i + 1] === 0xd8 && s < 0) s = i;
        if (s >= 0 && buf[i] === 0xff && buf[i + 1] === 0xd9) { e = i + 2; break; }
      }
      if (e < 0) continue;
      pictures++;
      const bm = await createImageBitmap(new Blob([buf.slice(s, e)], { type: 'image/jpeg' }));
      buf = buf.slice(e);
      const cv = new OffscreenCanvas(bm.width, bm.height);
      const g = cv.getContext('2d');
      g.drawImage(bm, 0, 0);
      last = { w: bm.width, h: bm.height, px: Array.from(g.getImageData(bm.width / 2, bm.height / 2, 1, 1).data.slice(0, 3)) };
      if (last.px.every((v, i) => Math.abs(v - want[i]) <= 12)) break;
    }
    ctl.abort();
    return last;
  }, { url: `${world.q.url}/stream?key=${world.q.key}`, want: COLOUR });
  assert.ok(jpeg, 'a JPEG from /stream');
  assert.deepEqual([jpeg.w, jpeg.h], [2532, 1170]);
  assert.ok(near(jpeg.px, COLOUR), JSON.stringify(jpeg.px));

  // Taps on the control channel land on the client, where the phone put
  // them. The compositor (mutter 43) may drop the first press of a pointer
  // that just entered the window, or the whole first tap, so taps in the
  // middle come until one arrives whole, and the next tap is the one checked.
  await poll(() => page.evaluate(() => window.spy.channels.some((ch) => ch.label === 'ctl' && ch.readyState === 'open')), 'ctl open');
  const send = (m) => page.evaluate((msg) => window.spy.channels.find((ch) => ch.label === 'ctl').send(JSON.stringify(msg)), m);
  const tap = async (x, y) => {
    await send({ type: 'pointer', x, y, phase: 'down', pointerType: 'touch', pressure: 0.5 });
    await send({ type: 'pointer', x, y, phase: 'up', pointerType: 'touch', pressure: 0 });
  };
  for (let i = 0; i < 10 && !c.lines.some((l) => /^release 1 /.test(l)); i++) {
    await tap(0.5, 0.5);
    await new Promise((r) => setTimeout(r, 500));
  }
  await c.saw(/^release 1 /, 'the first tap\'s release in the client');
  await tap(0.25, 0.75);
  const want = [Math.round(vd.width * 0.25), Math.round(vd.height * 0.75)];
  const press = await c.saw(new RegExp(`^press 1 (${want[0] - 1}|${want[0]}|${want[0] + 1}) `), 'the tap in the client');
  const [, , px, py] = press.split(' ').map(Number);
  assert.ok(Math.abs(px - want[0]) <= 2 && Math.abs(py - want[1]) <= 2, `${press}, wanted ${want}`);
  await c.saw(new RegExp(`^release 1 ${px} `), 'the release in the client');
});
