'use strict';
// A tiny stand-in for the application's server, enough for the pages: it
// serves the built pages with their placeholders filled, the fonts and icons,
// a scriptable JSON API, an MJPEG stream of a test picture and a fake "/ws"
// hub that records every message. Plus the Chromium recipe of the project.

const assert = require('node:assert/strict');
const http = require('node:http');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { WebSocketServer } = require('ws');
const { chromium } = require('playwright-core');
const { Waiters } = require('../waiters');

const ROOT = path.resolve(__dirname, '../../..');
const PAGES_DIR = process.env.QM_PAGES_DIR || path.join(ROOT, 'build', 'public');
const TEST_KEY = '0123456789abcdef0123456789abcdef';
const WAIT_MS = 20000;

function pagesBuilt() {
  for (const f of ['desktop.html', 'mobile.html', '180.png']) {
    if (!fs.existsSync(path.join(PAGES_DIR, f))) {
      throw new Error(`${path.join(PAGES_DIR, f)} is missing: build qm_pages first (QM_PAGES_DIR points at it)`);
    }
  }
}

// A test picture of the given size (JPEG), made once with ffmpeg.
const pictures = new Map();
function testPicture(width, height) {
  const k = `${width}x${height}`;
  if (!pictures.has(k)) {
    const file = path.join(os.tmpdir(), `qm-pages-test-${k}.jpg`);
    if (!fs.existsSync(file)) {
      execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
        `testsrc2=size=${k}:rate=1`, '-frames:v', '1', '-q:v', '5', file + '.tmp.jpg']);
      fs.renameSync(file + '.tmp.jpg', file);
    }
    pictures.set(k, fs.readFileSync(file));
  }
  return pictures.get(k);
}

function fill(page, lang, key = TEST_KEY) {
  return page.replaceAll('%%QUILLMAR_KEY%%', key).replaceAll('%%QUILLMAR_LANG%%', lang)
    .replaceAll('%%QUILLMAR_OS%%', 'linux');
}

class FakeServer {
  constructor() {
    this.desktopLang = 'ja';
    this.keyValid = true;           // false: every keyed request is refused, as after a new key
    this.key = TEST_KEY;            // the key the pages are served with and keyed requests need
    this.refusedSockets = 0;        // "/ws" upgrades refused so far
    this.picture = testPicture(2532, 1170);
    this.stream = { rotated: false, webrtc: false };
    this.setupReady = true;          // false: device-info gets "vd-error" preparing
    this.calls = [];                 // every API call: {method, path, query, body}
    this.messages = [];              // every "/ws" message: {conn, msg}
    this.conns = [];                 // every "/ws" connection, in order
    this.waiters = new Waiters(WAIT_MS);
    this.api = defaultApi();
    this.streams = new Set();
    this.streamRequests = 0;         // MJPEG requests so far
    this.panelView = null;           // the panel a phone is told to show when it registers
    this.extPages = {};              // "<id>/<path>" -> the HTML served under /ext-ui/<key>/
    this.extLoads = [];              // every /ext-ui/ path asked for, after the key
    this.server = http.createServer((req, res) => this.handle(req, res));
    this.wss = new WebSocketServer({ noServer: true });
    this.server.on('upgrade', (req, socket, head) => this.upgrade(req, socket, head));
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.port = this.server.address().port;
    this.url = `http://127.0.0.1:${this.port}`;
    return this;
  }

  async close() {
    for (const s of this.streams) s.destroy();
    for (const c of this.conns) c.ws.terminate();
    this.wss.close();
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  keyOk(u, req) {
    return this.keyValid && (u.searchParams.get('key') === this.key || req.headers['x-quillmar-key'] === this.key);
  }

  handle(req, res) {
    const u = new URL(req.url, this.url);
    const send = (status, type, body, headers = {}) => {
      res.writeHead(status, { 'content-type': type, ...headers });
      res.end(body);
    };
    if (u.pathname === '/') {
      return send(200, 'text/html; charset=utf-8', fill(fs.readFileSync(path.join(PAGES_DIR, 'desktop.html'), 'utf8'), this.desktopLang, this.key));
    }
    let m = /^\/ext-ui\/([^/]+)\/(.+)$/.exec(u.pathname);
    if (m) {
      // Extension pages carry the key as a path segment.
      if (!this.keyValid || m[1] !== this.key) return send(403, 'text/plain; charset=utf-8', 'The connection key is wrong');
      this.extLoads.push(m[2]);
      this.notify();
      const page = this.extPages[m[2]];
      return page === undefined ? send(404, 'text/plain', 'not found') : send(200, 'text/html; charset=utf-8', page);
    }
    if (!this.keyOk(u, req)) return send(403, 'text/plain; charset=utf-8', 'The connection key is wrong');
    if (u.pathname === '/mobile') {
      return send(200, 'text/html; charset=utf-8', fill(fs.readFileSync(path.join(PAGES_DIR, 'mobile.html'), 'utf8'), 'ja'),
        { 'permissions-policy': 'fullscreen=*' });
    }
    if (u.pathname === '/manifest.webmanifest') {
      return send(200, 'application/manifest+json', JSON.stringify({ name: 'Quillmar', start_url: `/mobile?key=${TEST_KEY}` }));
    }
    m = /^\/font\/([^/]+)$/.exec(u.pathname);
    if (m) {
      const file = path.join(ROOT, 'public', 'fonts', m[1]);
      return /^plex-(sans|mono)-[45]00\.woff2$/.test(m[1]) ? send(200, 'font/woff2', fs.readFileSync(file)) : send(404, 'text/plain', 'not found');
    }
    m = /^\/icon\/(\d+\.png)$/.exec(u.pathname);
    if (m) {
      const file = path.join(PAGES_DIR, m[1]);
      return fs.existsSync(file) ? send(200, 'image/png', fs.readFileSync(file)) : send(404, 'text/plain', 'not found');
    }
    if (u.pathname === '/stream') return this.mjpeg(req, res);
    if (u.pathname.startsWith('/api/')) {
      const chunks = [];
      req.on('data', (d) => { chunks.push(d); });
      req.on('end', async () => {
        const raw = Buffer.concat(chunks);
        const body = raw.toString();
        let parsed = body;
        try { parsed = body ? JSON.parse(body) : null; } catch { /* kept as text */ }
        const call = { method: req.method, path: u.pathname, query: Object.fromEntries(u.searchParams), body: parsed, raw,
          type: req.headers['content-type'] };
        this.calls.push(call);
        const h = this.api[`${req.method} ${u.pathname}`];
        if (!h) {
          this.notify();
          return send(404, 'text/plain', 'not found');
        }
        // A handler may answer later (a promise), or not at all ({destroy: true}: the request fails).
        // Waiters are checked once its first synchronous part has run, so what
        // it counts before its first await is seen.
        const pending = h(call, this);
        this.notify();
        const out = await pending;
        if (out && out.destroy) return req.socket.destroy();
        if (out && out.status) {
          return out.json !== undefined ? send(out.status, 'application/json', JSON.stringify(out.json))
            : send(out.status, 'text/plain; charset=utf-8', out.text || '');
        }
        return send(200, 'application/json', JSON.stringify(out));
      });
      return;
    }
    send(404, 'text/plain', 'not found');
  }

  mjpeg(req, res) {
    res.writeHead(200, { 'content-type': 'multipart/x-mixed-replace; boundary=frame', 'cache-control': 'no-cache' });
    this.streams.add(res.socket);
    this.streamRequests += 1;
    this.notify();
    const part = () => {
      const jpg = this.picture;
      res.write(`--frame\r\ncontent-type: image/jpeg\r\ncontent-length: ${jpg.length}\r\n\r\n`);
      res.write(jpg);
      res.write('\r\n');
    };
    part();
    const timer = setInterval(part, 200);
    res.on('close', () => { clearInterval(timer); this.streams.delete(res.socket); });
  }

  upgrade(req, socket, head) {
    const u = new URL(req.url, this.url);
    if (u.pathname !== '/ws' || !this.keyOk(u, req)) {
      this.refusedSockets += 1;
      this.notify();
      socket.end('HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n');
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      const conn = { ws, role: null, id: null, index: this.conns.length };
      this.conns.push(conn);
      ws.on('message', (data) => {
        let msg;
        try { msg = JSON.parse(String(data)); } catch { return; }
        this.messages.push({ conn: conn.index, msg });
        this.dispatch(conn, msg);
        this.notify();
      });
      ws.on('close', () => { conn.closed = true; this.notify(); });
      this.notify();
    });
  }

  dispatch(conn, msg) {
    const send = (o) => conn.ws.send(JSON.stringify(o));
    if (msg.type === 'register-mobile') {
      conn.role = 'mobile';
      conn.id = `phone-${conn.index}`;
      send({ type: 'your-id', id: conn.id });
      send({ type: 'panel-view', ext: this.panelView });
    } else if (msg.type === 'register-host') {
      conn.role = 'host';
    } else if (msg.type === 'webrtc-offer' && this.onOffer) {
      this.onOffer(conn, msg.sdp);
    } else if (msg.type === 'device-info') {
      if (this.onDeviceInfo) {
        this.onDeviceInfo(conn, msg);
        return;
      }
      if (!this.setupReady) {
        send({ type: 'vd-error', error: 'PC 側で仮想ディスプレイを準備中です。しばらくお待ちください…', preparing: true });
        return;
      }
      send({ type: 'stream-ready', url: '/stream', rotated: this.stream.rotated, webrtc: this.stream.webrtc });
    }
  }

  // Sends a hub message to every open phone connection.
  toPhones(msg) {
    for (const c of this.conns) {
      if (c.role === 'mobile' && !c.closed) c.ws.send(JSON.stringify(msg));
    }
  }

  dropSockets() {
    for (const c of this.conns) if (!c.closed) c.ws.close();
  }

  notify() { this.waiters.notify(); }

  // Resolves with the first truthy value of check(), re-evaluated on every event.
  until(check, what, ms = WAIT_MS) { return this.waiters.until(check, what, ms); }

  message(type, from = 0) {
    return this.until(() => this.messages.slice(from).find((m) => m.msg.type === type), `a "${type}" message`);
  }

  pointers(from = 0) {
    return this.messages.slice(from).filter((m) => m.msg.type === 'pointer').map((m) => m.msg);
  }

  call(method, p, from = 0) {
    return this.until(() => this.calls.slice(from).find((c) => c.method === method && c.path === p), `${method} ${p}`);
  }
}

function defaultApi() {
  return {
    'GET /api/state': () => ({ phase: 'idle', rotated: false, showCursor: true, highFps: false, fps: 60,
      webrtcAvailable: true, penPressure: null, vdW: 0, vdH: 0, mobileHz: 0 }),
    'GET /api/info': (c) => ({
      ip: c.query.ip || '192.168.1.5',
      ips: [{ ip: '192.168.1.5', name: 'wlan0', type: 'wifi' }, { ip: '10.0.0.7', name: 'eth0', type: 'ethernet' },
        { ip: '172.20.0.2', name: 'docker0', type: 'other' }],
      mobileUrl: `http://${c.query.ip || '192.168.1.5'}:3000/mobile?key=${TEST_KEY}`,
      qr: 'data:image/png;base64,' + fs.readFileSync(path.join(PAGES_DIR, '180.png')).toString('base64'),
      lastMobileIp: null,
    }),
    'GET /api/permissions': () => ({ screenCapture: 'granted', accessibility: 'granted' }),
    'GET /api/setup': () => ({ state: 'ready' }),
    'POST /api/setup/retry': () => ({ started: true }),
    'GET /api/displays': () => [
      { index: 0, width: 1920, height: 1080, isPrimary: true, isVirtual: false },
      { index: 1, width: 2532, height: 1170, isPrimary: false, isVirtual: true },
    ],
    'GET /api/vd/status': () => ({ created: true, method: 'CGVirtualDisplay', output: 'DUMMY1', width: 2532, height: 1170, fps: 60 }),
    'GET /api/netcheck': () => ({ category: 'unknown', firewall: 'unknown', firewallUdp: 'unknown', name: '' }),
    'POST /api/cursor': (c) => ({ ok: true, showCursor: !!(c.body && c.body.show) }),
    'POST /api/high-fps': (c) => ({ ok: true, highFps: !!(c.body && c.body.on), fps: 60 }),
    'POST /api/vd/rotate': () => ({ ok: true, rotated: true, width: 1170, height: 2532 }),
    'POST /api/capture/stop': () => ({ ok: true }),
    'POST /api/panel-view': () => ({ ok: true }),
    'POST /api/key/regenerate': () => ({ ok: true }),
    'POST /api/permissions/request': () => ({ ok: true }),
    'GET /api/ext': () => [],
  };
}

const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--autoplay-policy=user-gesture-required'];

async function launchBrowser(extraArgs = []) {
  pagesBuilt();
  // launch() gives every run a fresh temporary user-data-dir.
  return chromium.launch({
    executablePath: process.env.QM_CHROMIUM || '/usr/bin/chromium', headless: true, args: [...CHROMIUM_ARGS, ...extraArgs],
  });
}

// A phone as the tests hold it: 390 x 844 CSS pixels at scale 3, touch.
function phoneContext(browser, opts = {}) {
  return browser.newContext({
    viewport: opts.viewport || { width: 390, height: 844 },
    deviceScaleFactor: 3,
    isMobile: true,
    hasTouch: true,
    locale: opts.locale || 'ja-JP',
    userAgent: opts.userAgent,
  });
}

// A new page of `ctx` at `url`. When the test ends the context closes, then
// `cleanup` runs (a server to stop, say), and the page must not have thrown.
async function openPage(t, ctx, url, cleanup = async () => {}) {
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  t.after(async () => {
    await ctx.close();
    await cleanup();
    assert.deepEqual(errors, [], 'the page threw');
  });
  await page.goto(url);
  return page;
}

module.exports = { FakeServer, TEST_KEY, PAGES_DIR, launchBrowser, phoneContext, openPage, testPicture, WAIT_MS };
