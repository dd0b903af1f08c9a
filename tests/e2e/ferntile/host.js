'use strict';
// A small stand-in for the extension host, enough to show the panel's pages
// against the real ferntile: it runs the program from a copy of its build
// folder (its own process group, QUILLMAR_EXT_ID, a temporary HOME), serves
// the pages under /ext-ui/<key>/ferntile/, forwards "/api/ext/ferntile/*"
// calls as "ext-api" lines, hands the pages' messages over as "ext-message"
// lines and the program's "ext-send" payloads to the pages.

const http = require('node:http');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { Waiters } = require('../waiters');
const { TEST_KEY, WAIT_MS, phoneContext, openPage } = require('../pages/harness');

const ROOT = path.resolve(__dirname, '../../..');
const FERNTILE_DIR = process.env.FERNTILE_DIR || path.join(ROOT, 'build', 'bin', 'extensions', 'ferntile');
const TYPES = { '.html': 'text/html; charset=utf-8', '.png': 'image/png', '.js': 'text/javascript' };

// The page that holds a frame: the contract objects of the phone or the desktop page.
function framePage(role, page) {
  return `<!doctype html><meta charset="utf-8"><body style="margin:0">
<iframe id="frame" style="border:0;width:100vw;height:100vh" src="/ext-ui/${TEST_KEY}/ferntile/${page}"></iframe>
<script>
window.panelCalls = [];
window.saved = [];
window.quillExt = {
  lang: new URLSearchParams(location.search).get("lang") || "ja", os: "linux", handlers: {},
  on(id, fn) { (this.handlers[id] = this.handlers[id] || []).push(fn); },
  send(id, payload) {
    const msg = Object.assign({}, payload || {}, { type: "ext", ext: id });
    fetch("/send", { method: "POST", body: JSON.stringify({ role: "${role}", msg }) });
  },
  dispatch(msg) { for (const fn of this.handlers[msg.ext] || []) { try { fn(msg); } catch (e) { console.error(e); } } },
};
window.quillApi = (url, opts) => {
  const o = Object.assign({}, opts);
  const h = new Headers(o.headers || {});
  h.set("X-Quillmar-Key", "${TEST_KEY}");
  o.headers = h;
  return fetch(url, o);
};
${role === 'mobile'
    ? `window.quillPanel = new Proxy({}, { get: (_, name) => (...args) => { window.panelCalls.push([name, ...args]); } });`
    : `window.quillSave = async (name, data) => { window.saved.push({ name, data: String(data) }); return { ok: true, name, path: "/Downloads/" + name }; };`}
</script>`;
}

class MiniHost {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ft-pages-'));
    this.folder = path.join(this.dir, 'ferntile');
    this.home = path.join(this.dir, 'home');
    fs.cpSync(FERNTILE_DIR, this.folder, { recursive: true });
    fs.mkdirSync(this.home);
    this.written = [];      // every line written to the program
    this.read = [];         // every line the program wrote
    this.stderr = '';
    this.pending = new Map();
    this.nextReq = 1;
    // The pages the program's lines go to. What comes for a page before the
    // test has it (the answer to the hello it sends while it loads) waits for
    // it, as the application's hub would have delivered it.
    const pages = { mobile: null, host: null };
    const early = { mobile: [], host: [] };
    this.pages = {};
    for (const role of Object.keys(pages)) {
      Object.defineProperty(this.pages, role, {
        enumerable: true,
        get: () => pages[role],
        set: (page) => {
          pages[role] = page;
          for (const payload of early[role].splice(0)) this.deliver(page, payload);
        },
      });
    }
    this.early = early;
    this.waiters = new Waiters(WAIT_MS, () => `\nferntile stderr: ${this.stderr}`);
  }

  get dataDir() { return path.join(this.home, '.config', 'Quillmar', 'extensions', 'ferntile'); }

  async start(carried = null, env = {}) {
    this.proc = spawn(path.join(this.folder, 'ferntile'), [], {
      cwd: this.folder,
      detached: true,  // its own process group
      env: { ...process.env, QUILLMAR_EXT_ID: 'ferntile', HOME: this.home, XDG_CONFIG_HOME: path.join(this.home, '.config'), ...env },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => this.fromProgram(JSON.parse(line)));
    this.write({ type: 'ext-registered', config: carried });
    this.server = http.createServer((req, res) => this.handle(req, res));
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.url = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  async stop() {
    this.server.close();
    if (this.proc.exitCode === null) {
      this.proc.stdin.end();
      try { process.kill(-this.proc.pid, 'SIGKILL'); } catch (e) { /* already gone */ }
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  write(msg) {
    this.written.push(msg);
    this.proc.stdin.write(JSON.stringify(msg) + '\n');
    this.waiters.notify();
  }

  fromProgram(msg) {
    this.read.push(msg);
    if (msg.type === 'ext-api-response' && this.pending.has(msg.reqId)) {
      this.pending.get(msg.reqId)(msg);
      this.pending.delete(msg.reqId);
    } else if (msg.type === 'ext-send') {
      const role = msg.to === 'host' ? 'host' : 'mobile';
      const payload = msg.payload && typeof msg.payload === 'object' && !Array.isArray(msg.payload) ? msg.payload : { data: msg.payload };
      if (this.pages[role]) this.deliver(this.pages[role], payload);
      else this.early[role].push(payload);
    }
    this.waiters.notify();
  }

  deliver(page, payload) {
    page.evaluate((m) => window.quillExt.dispatch(m), { ...payload, type: 'ext', ext: 'ferntile' }).catch(() => {});
  }

  call(method, p, body, loopback = false) {
    const reqId = this.nextReq++;
    return new Promise((resolve) => {
      this.pending.set(reqId, resolve);
      this.write({ type: 'ext-api', reqId, method, path: p, body, ...(loopback ? { loopback: true } : {}) });
    });
  }

  // The messages a page sent, by kind.
  sent(kind) { return this.written.filter((m) => m.type === 'ext-message' && m.msg && m.msg.kind === kind); }
  until(check, what) { return this.waiters.until(check, what); }
  // Has the waits look again, after a change no message told of (a file a stub wrote).
  notify() { this.waiters.notify(); }

  async handle(req, res) {
    const url = new URL(req.url, 'http://x');
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = Buffer.concat(chunks).toString();
    if (url.pathname === '/phone') return this.reply(res, 200, framePage('mobile', 'panel.html'), 'text/html');
    if (url.pathname === '/desktop') return this.reply(res, 200, framePage('host', 'settings.html'), 'text/html');
    if (url.pathname === '/send') {
      const { role, msg } = JSON.parse(body);
      this.write(role === 'mobile' ? { type: 'ext-message', from: 'mobile', mobileId: 'm1', msg } : { type: 'ext-message', from: 'host', msg });
      return this.reply(res, 200, '');
    }
    const ui = `/ext-ui/${TEST_KEY}/ferntile/`;
    if (url.pathname.startsWith(ui)) {
      const file = path.join(this.folder, 'ui', path.normalize(decodeURIComponent(url.pathname.slice(ui.length))));
      if (!file.startsWith(path.join(this.folder, 'ui')) || !fs.existsSync(file)) return this.reply(res, 404, '');
      return this.reply(res, 200, fs.readFileSync(file), TYPES[path.extname(file)] || 'application/octet-stream');
    }
    if (url.pathname.startsWith('/api/ext/ferntile/')) {
      let json = null;
      try { json = body ? JSON.parse(body) : null; } catch (e) { json = null; }
      // As the application does: a call from this computer says so.
      const local = ['127.0.0.1', '::1', '::ffff:127.0.0.1'].includes(req.socket.remoteAddress);
      const r = await this.call(req.method, decodeURIComponent(url.pathname.slice('/api/ext/ferntile/'.length)), json, local);
      return this.reply(res, r.status, JSON.stringify(r.body === undefined ? null : r.body), 'application/json');
    }
    return this.reply(res, 404, '');
  }

  reply(res, status, body, type = 'text/plain') {
    res.writeHead(status, { 'Content-Type': type });
    res.end(body);
  }
}

// The panel page on a phone in `lang`, once its first cell is drawn.
async function openPanel(browser, t, host, { lang = 'ja', locale = 'ja-JP' } = {}) {
  const ctx = await phoneContext(browser, { locale });
  const page = await openPage(t, ctx, `${host.url}/phone?lang=${lang}`, () => host.stop());
  host.pages.mobile = page;
  const frame = page.frameLocator('#frame');
  await frame.locator('.cell').first().waitFor({ timeout: WAIT_MS });
  return { page, frame };
}

// The settings page in the desktop window's size, in `lang`, once its grid is drawn.
async function openSettings(browser, t, host, { lang = 'ja' } = {}) {
  const ctx = await browser.newContext({ viewport: { width: 1100, height: 760 }, locale: 'ja-JP' });
  const page = await openPage(t, ctx, `${host.url}/desktop?lang=${lang}`, () => host.stop());
  host.pages.host = page;
  const frame = page.frameLocator('#frame');
  await frame.locator('#grid button').first().waitFor({ timeout: WAIT_MS });
  return { page, frame };
}

// Every text a frame shows or carries as a title, hint or option.
function frameTexts(frame) {
  return frame.locator('body').evaluate((body) => {
    const out = [];
    const walker = document.createTreeWalker(body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const tag = n.parentElement && n.parentElement.tagName;
      if (tag !== 'SCRIPT' && tag !== 'STYLE' && n.nodeValue.trim()) out.push(n.nodeValue.trim());
    }
    for (const el of body.querySelectorAll('[title],[placeholder],[aria-label],[alt]')) {
      for (const a of ['title', 'placeholder', 'aria-label', 'alt']) if (el.getAttribute(a)) out.push(el.getAttribute(a));
    }
    for (const el of body.querySelectorAll('input, textarea')) if (el.value && el.type !== 'password') out.push(el.value);
    return out;
  });
}

module.exports = { MiniHost, openPanel, openSettings, frameTexts };
