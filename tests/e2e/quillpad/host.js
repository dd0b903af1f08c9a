'use strict';
// A stand-in for the host pages around quillpad's pages: it serves the built
// extension folder's pages in a frame of a page that offers `quillExt`,
// `quillApi` and `quillPanel`, answers the "config" and "config-state" routes
// from a script (in the real program's shapes) and records every message and
// call.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { Waiters } = require('../waiters');

const ROOT = path.resolve(__dirname, '../../..');
const EXT_DIR = process.env.QM_QUILLPAD_DIR || path.join(ROOT, 'build', 'bin', 'extensions', 'quillpad');
const WAIT_MS = 15000;

// The host page: the contract's objects on its window, the page in a frame
// over all of it, under the phone page's own viewport.
function hostPage(lang, page) {
  return `<!doctype html><html><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width,initial-scale=1,maximum-scale=1,user-scalable=no,viewport-fit=cover">
<style>html,body{margin:0;height:100%}iframe{border:0;width:100%;height:100%;display:block}</style></head><body>
<script>
window.sent = [];
window.panelCalls = [];
window.quillExt = {
  lang: ${JSON.stringify(lang)}, os: "linux", handlers: {},
  on(id, fn) { (this.handlers[id] = this.handlers[id] || []).push(fn); },
  send(id, payload) { window.sent.push(Object.assign({}, payload || {}, { type: "ext", ext: id })); },
  dispatch(msg) { for (const fn of this.handlers[msg.ext] || []) { try { fn(msg); } catch (e) { console.error(e); } } },
};
window.quillApi = (url, opts) => {
  const o = Object.assign({}, opts);
  const h = new Headers(o.headers || {});
  h.set("X-Quillmar-Key", "k");
  o.headers = h;
  return fetch(url, o);
};
window.quillPanel = { close() { window.panelCalls.push("close"); }, setVideo() {}, setArea() {}, open() {}, list() { return []; } };
</script>
<iframe id="ext" src="/ext/ui/${page}"></iframe></body></html>`;
}

class Host {
  constructor() {
    this.config = null;          // what GET config answers
    this.state = { unreadable: null };  // what GET config-state answers
    this.putAnswer = null;       // {status, body} for PUT config; null: store and answer ok
    this.puts = [];              // bodies of PUT config
    this.waiters = new Waiters(WAIT_MS);
    this.server = http.createServer((req, res) => this.handle(req, res));
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.url = `http://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  async close() {
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  until(check, what) {
    return this.waiters.until(check, what);
  }

  handle(req, res) {
    const u = new URL(req.url, this.url);
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const send = (status, type, text) => {
        res.writeHead(status, { 'content-type': type });
        res.end(text);
      };
      const m = /^\/host-(\w+)-(\w+)\.html$/.exec(u.pathname);
      if (m) return send(200, 'text/html; charset=utf-8', hostPage(m[1], `${m[2]}.html`));
      if (u.pathname.startsWith('/ext/')) {
        const file = path.join(EXT_DIR, path.normalize(u.pathname.slice('/ext/'.length)));
        if (!file.startsWith(EXT_DIR) || !fs.existsSync(file)) return send(404, 'text/plain', 'not found');
        return send(200, file.endsWith('.js') ? 'text/javascript; charset=utf-8' : 'text/html; charset=utf-8', fs.readFileSync(file));
      }
      if (u.pathname === '/api/ext/quillpad/config-state' && req.method === 'GET') {
        return send(200, 'application/json', JSON.stringify(this.state));
      }
      if (u.pathname === '/api/ext/quillpad/config') {
        if (req.headers['x-quillmar-key'] !== 'k') return send(403, 'text/plain', 'no key');
        if (req.method === 'GET') return send(200, 'application/json', JSON.stringify(this.config));
        if (req.method === 'PUT') {
          const parsed = JSON.parse(body);
          this.puts.push(parsed);
          this.waiters.notify();
          const a = this.putAnswer || { status: 200, body: { ok: true } };
          if (a.status === 200) this.config = parsed;
          return send(a.status, 'application/json', JSON.stringify(a.body));
        }
      }
      send(404, 'text/plain', 'not found');
    });
  }
}

// The quillpad page inside a host page: {page, frame}.
async function openExtPage(t, ctx, host, { lang = 'en', page = 'panel' } = {}) {
  const p = await ctx.newPage();
  const errors = [];
  p.on('pageerror', (e) => errors.push(e.message));
  t.after(async () => {
    await ctx.close();
    if (errors.length) throw new Error(`the page threw: ${errors.join('; ')}`);
  });
  await p.goto(`${host.url}/host-${lang}-${page}.html`);
  const frame = p.frame({ url: /\/ext\/ui\// });
  await frame.waitForLoadState('load');
  return { page: p, frame };
}

// The messages the page sent through quillExt.send, once `check(list)` holds.
async function sentWhen(page, check, what) {
  const end = Date.now() + WAIT_MS;
  for (;;) {
    const list = await page.evaluate(() => window.sent);
    if (check(list)) return list;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}: ${JSON.stringify(list)}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// A message from the program, as the host page hands it to the frame.
function deliver(page, payload) {
  return page.evaluate((p) => window.quillExt.dispatch(Object.assign({}, p, { type: 'ext', ext: 'quillpad' })), payload);
}

module.exports = { Host, openExtPage, deliver, sentWhen, EXT_DIR, WAIT_MS };
