'use strict';
// The real program under test: its own display server (dummy Xorg or Xvfb),
// quillmar started headless on a free port with a private config dir, and
// the X-side probes (xrandr, xdotool) the checks read.

const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const test = require('node:test');
const { spawn, execFileSync } = require('node:child_process');
const { launchBrowser } = require('../pages/harness');

const ROOT = path.resolve(__dirname, '../../..');
const QUILLMAR = process.env.QM_QUILLMAR ? path.resolve(process.env.QM_QUILLMAR) : path.join(ROOT, 'build', 'bin', 'quillmar');
const WAIT_MS = 15000;

function tempDir(tag) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `qm-e2e-${tag}-`));
}

// Resolves with the first truthy value of check(), polled every 50 ms.
async function poll(check, what, ms = WAIT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function waitExit(proc, ms) {
  return new Promise((resolve) => {
    if (proc.exitCode !== null || proc.signalCode !== null) return resolve(true);
    const t = setTimeout(() => resolve(false), ms);
    proc.once('exit', () => { clearTimeout(t); resolve(true); });
  });
}

// A display server of its own (scripts/x-display, the starter the C++ tests and
// scripts/run use too); `kind` 'xorg' (dummy driver, 16 RandR outputs so the
// virtual display can extend the desktop) or 'xvfb'; `number` takes that
// display number instead of a free one; `size` is Xvfb's screen
// ('5120x2880': a framebuffer that may grow that far). `kill()` ends it as a
// crash would.
async function startX(kind = 'xorg', { number, size } = {}) {
  const dir = tempDir('x');
  const env = number === undefined ? process.env : { ...process.env, QM_X_NUMBER: String(number) };
  const args = size === undefined ? [kind, dir] : [kind, dir, size];
  const proc = spawn(path.join(ROOT, 'scripts', 'x-display'), args, { stdio: ['ignore', 'pipe', 'ignore'], env });
  let out = '';
  const said = new Promise((resolve) => {
    proc.stdout.on('data', (d) => {
      out += d.toString();
      if (out.includes('\n')) resolve(true);
    });
    proc.once('exit', () => resolve(false));
    setTimeout(() => resolve(false), 10000);
  });
  if (!(await said)) {
    proc.kill('SIGKILL');
    let log = '';
    try { log = fs.readFileSync(path.join(dir, 'stderr.log'), 'utf8').slice(0, 2000); } catch { /* none written */ }
    throw new Error(`${kind} did not start: ${log}`);
  }
  const display = `:${out.trim()}`;
  return {
    display,
    number: Number(out.trim()),
    env: { ...process.env, DISPLAY: display },
    async kill() {
      proc.kill('SIGKILL');
      await waitExit(proc, 5000);
    },
    async stop() {
      proc.kill('SIGTERM');
      if (!(await waitExit(proc, 5000))) proc.kill('SIGKILL');
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A headless GNOME session of our own (scripts/gnome-session): its env names
// its bus, runtime folder and Wayland display, and has no DISPLAY, so the
// program chooses its GNOME-Wayland backend.
async function startGnome(size = '1280x720') {
  const dir = tempDir('gnome');
  const proc = spawn(path.join(ROOT, 'scripts', 'gnome-session'), [dir, size], {
    stdio: ['ignore', 'pipe', 'ignore'], detached: true,
  });
  let out = '';
  const said = new Promise((resolve) => {
    proc.stdout.on('data', (d) => {
      out += d.toString();
      if (out.includes('ready\n')) resolve(true);
    });
    proc.once('exit', () => resolve(false));
    setTimeout(() => resolve(false), 40000);
  });
  const stopGroup = async () => {
    try { process.kill(-proc.pid, 'SIGTERM'); } catch { /* gone */ }
    if (!(await waitExit(proc, 5000))) {
      try { process.kill(-proc.pid, 'SIGKILL'); } catch { /* gone */ }
    }
  };
  if (!(await said)) {
    await stopGroup();
    let log = '';
    try { log = fs.readFileSync(path.join(dir, 'stderr.log'), 'utf8').slice(0, 2000); } catch { /* none written */ }
    throw new Error(`the GNOME session did not start: ${log}`);
  }
  const vars = Object.fromEntries(out.split('\n').filter((l) => l.includes('=')).map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
  const env = { ...process.env, ...vars };
  delete env.DISPLAY;
  return {
    gnome: true,
    env,
    async stop() {
      await stopGroup();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

function xrun(x, cmd, args) {
  return execFileSync(cmd, args, { env: x.env, encoding: 'utf8', timeout: 5000 });
}

// [{name, width, height, x, y}] from `xrandr --listmonitors`.
function monitors(x) {
  const out = xrun(x, 'xrandr', ['--listmonitors']);
  const list = [];
  for (const line of out.split('\n')) {
    const m = /^\s*\d+: \S+ (\d+)\/\d+x(\d+)\/\d+\+(\d+)\+(\d+)\s+(\S+)/.exec(line);
    if (m) list.push({ name: m[5], width: +m[1], height: +m[2], x: +m[3], y: +m[4] });
  }
  return list;
}

function mouse(x) {
  const out = xrun(x, 'xdotool', ['getmouselocation', '--shell']);
  const v = Object.fromEntries(out.trim().split('\n').map((l) => l.split('=')));
  return { x: +v.X, y: +v.Y };
}

// quillmar --headless on `port`, its settings under `configHome`; stdout and
// stderr kept in `log` for the checks and for failure messages. `bin` runs
// another build of the program (a benchmark's baseline).
class Quillmar {
  constructor(x, { port, configHome, env = {}, bin = QUILLMAR }) {
    this.port = port;
    this.configHome = configHome;
    this.url = `http://127.0.0.1:${port}`;
    this.log = '';
    this.proc = spawn(bin, ['--headless', '--port', String(port)], {
      env: { ...x.env, XDG_CONFIG_HOME: configHome, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
      cwd: configHome,
    });
    this.proc.stdout.on('data', (d) => { this.log += d.toString(); });
    this.proc.stderr.on('data', (d) => { this.log += d.toString(); });
  }

  static async start(x, opts = {}) {
    const configHome = opts.configHome || tempDir('cfg');
    const port = opts.port || await freePort();
    const q = new Quillmar(x, { ...opts, port, configHome });
    q.ownsConfig = !opts.configHome;  // a caller's dir outlives this run (a restart uses it again)
    await q.until(() => q.log.includes(`listening on http://0.0.0.0:${port}`), 'quillmar to listen');
    return q;
  }

  get key() {
    return fs.readFileSync(path.join(this.configHome, 'Quillmar', 'access_key'), 'utf8').trim();
  }

  phoneUrl() { return `${this.url}/mobile?key=${this.key}`; }

  until(check, what, ms = WAIT_MS) {
    return poll(() => {
      if (this.proc.exitCode !== null || this.proc.signalCode !== null) throw new Error(`quillmar exited (${this.proc.exitCode ?? this.proc.signalCode}) while waiting for ${what}\n${this.log}`);
      return check();
    }, what, ms).catch((e) => {
      if (!e.message.includes('quillmar exited')) e.message += `\n--- quillmar log ---\n${this.log.slice(-4000)}`;
      throw e;
    });
  }

  // One request from 127.0.0.1 with the key header; resolves {status, body, json}.
  request(method, p, body) {
    return new Promise((resolve, reject) => {
      const data = body === undefined ? null : Buffer.from(JSON.stringify(body));
      const req = http.request(`${this.url}${p}`, {
        method,
        headers: { 'x-quillmar-key': this.key, ...(data ? { 'content-type': 'application/json', 'content-length': data.length } : {}) },
        timeout: WAIT_MS,
      }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d) => { text += d; });
        res.on('end', () => {
          let json = null;
          try { json = JSON.parse(text); } catch { /* not JSON */ }
          resolve({ status: res.statusCode, body: text, json });
        });
      });
      req.on('timeout', () => req.destroy(new Error(`${method} ${p} timed out`)));
      req.on('error', reject);
      req.end(data);
    });
  }

  async stop(signal = 'SIGTERM') {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill(signal);
      if (!(await waitExit(this.proc, 10000))) {
        this.proc.kill('SIGKILL');
        await waitExit(this.proc, 5000);
      }
    }
    if (this.ownsConfig) fs.rmSync(this.configHome, { recursive: true, force: true });
  }
}

// One display server of `display` kind, quillmar on it (started with the
// options `quillmar`, or not at all when false) and one browser (with
// `browserArgs`) for a test file: started before its tests, stopped after.
// The returned object's x, q and browser are there once the tests run.
function useProgram({ display = 'xorg', quillmar = {}, browserArgs = [] } = {}) {
  const w = { x: null, q: null, browser: null };
  test.before(async () => {
    w.x = display === 'gnome' ? await startGnome() : await startX(display);
    if (quillmar) w.q = await Quillmar.start(w.x, quillmar);
    w.browser = await launchBrowser(browserArgs);
  });
  test.after(async () => {
    if (w.browser) await w.browser.close();
    if (w.q) await w.q.stop();
    if (w.x) await w.x.stop();
  });
  return w;
}

// An init script keeping the page's peer connections, data channels, hub
// messages and sockets in reach of the test.
const SPY = () => {
  window.spy = { pcs: [], channels: [], hub: [], sockets: 0, closes: [] };
  const PC = window.RTCPeerConnection;
  // Without WebRTC (a test that took it away) there is nothing to wrap.
  if (PC) window.RTCPeerConnection = function (...args) {
    const pc = new PC(...args);
    window.spy.pcs.push(pc);
    const create = pc.createDataChannel.bind(pc);
    pc.createDataChannel = (...a) => { const ch = create(...a); window.spy.channels.push(ch); return ch; };
    return pc;
  };
  if (PC) window.RTCPeerConnection.prototype = PC.prototype;
  const WS = window.WebSocket;
  window.WebSocket = function (...args) {
    const ws = new WS(...args);
    window.spy.sockets += 1;
    ws.addEventListener('close', (ev) => window.spy.closes.push(ev.code));
    ws.addEventListener('message', (ev) => {
      try { window.spy.hub.push(JSON.parse(ev.data)); } catch { /* not ours */ }
    });
    return ws;
  };
  window.WebSocket.prototype = WS.prototype;
  Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
};

module.exports = { SPY, Quillmar, startX, startGnome, useProgram, monitors, mouse, freePort, poll, tempDir, WAIT_MS };
