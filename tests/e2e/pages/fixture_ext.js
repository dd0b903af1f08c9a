'use strict';
// Extensions the tests put into the configuration folder of a real quillmar:
// "fixture", a tiny Node program with a settings page and a panel page, and
// helpers that read what it logged.
//
// The program logs every line it receives (log.jsonl beside it), answers
// "ext-api" with what it was asked, and takes page messages with a "cmd":
//   send {to, payload}    an "ext-send" line exactly so
//   panel {to, open}      an "ext-panel" line
// Every other page message is echoed back to its sender as {"echo": msg}.

const fs = require('node:fs');
const path = require('node:path');

const PROGRAM = (log) => `#!${process.execPath}
'use strict';
const fs = require('fs');
const out = (v) => process.stdout.write(JSON.stringify(v) + '\\n');
let rest = '';
process.stdin.on('data', (d) => {
  rest += d;
  let i;
  while ((i = rest.indexOf('\\n')) >= 0) {
    const line = rest.slice(0, i);
    rest = rest.slice(i + 1);
    fs.appendFileSync(${JSON.stringify(log)}, line + '\\n');
    let v;
    try { v = JSON.parse(line); } catch { continue; }
    if (v.type === 'ext-api') {
      out({ type: 'ext-api-response', reqId: v.reqId, status: 200, body: { method: v.method, path: v.path, body: v.body } });
    } else if (v.type === 'ext-message' && v.msg && v.msg.cmd === 'send') {
      out({ type: 'ext-send', to: v.msg.to, payload: v.msg.payload });
    } else if (v.type === 'ext-message' && v.msg && v.msg.cmd === 'panel') {
      out({ type: 'ext-panel', to: v.msg.to, open: v.msg.open });
    } else if (v.type === 'ext-message') {
      out({ type: 'ext-send', to: v.from === 'mobile' ? v.mobileId : 'host', payload: { echo: v.msg } });
    }
  }
});
process.stdin.on('end', () => process.exit(0));
`;

// An extension page that keeps what reaches it in window.got (messages of
// its extension) and window.visible (the panel events), and a token that a
// reload changes.
const PAGE = (title) => `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title></head>
<body style="margin:0;background:transparent"><p>${title}</p><script>
window.token = Math.random();
window.got = [];
window.visible = [];
parent.quillExt.on('fixture', (m) => window.got.push(m));
addEventListener('quillpanel-visible', (e) => window.visible.push(e.detail.visible));
</script></body></html>`;

const MARKUP = '<img src=x onerror="window.pwned=1">';

// Writes the extensions into <configHome>/Quillmar/extensions and returns
// what the tests read of them.
function writeExtensions(configHome) {
  const base = path.join(configHome, 'Quillmar', 'extensions');
  const add = (id, manifest, files = {}) => {
    const dir = path.join(base, id);
    fs.mkdirSync(path.join(dir, 'ui'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify({ id, version: '1.0.0', ...manifest }));
    for (const [name, text] of Object.entries(files)) {
      fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
      fs.writeFileSync(path.join(dir, name), text, { mode: name.endsWith('.js') ? 0o755 : 0o644 });
    }
    return dir;
  };
  const dir = add('fixture', {
    name: 'Fixture', names: { ja: 'フィクスチャ', en: 'Fixture (en)', ko: '픽스처' },
    enabledByDefault: true, exe: { linux: 'fixture.js' },
    ui: { dir: 'ui', settings: 'settings.html', settingsSize: { width: 800, height: 600 }, panel: 'panel.html' },
    backup: { data: ['state.json'] },
  }, { 'state.json': '{"n":1}' });
  const log = path.join(dir, 'log.jsonl');
  fs.writeFileSync(path.join(dir, 'fixture.js'), PROGRAM(log), { mode: 0o755 });
  fs.writeFileSync(path.join(dir, 'ui', 'settings.html'), PAGE('fixture settings'));
  fs.writeFileSync(path.join(dir, 'ui', 'panel.html'), PAGE('fixture panel'));
  // A name written as markup, with a settings page; its backup item names a
  // folder, so the export skips it.
  add('markup', {
    name: MARKUP, enabledByDefault: true, exe: { linux: 'idle.js' },
    ui: { dir: 'ui', settings: 'settings.html' }, backup: { data: ['cfg'] },
  }, { 'idle.js': `#!${process.execPath}\nprocess.stdin.resume();process.stdin.on('end',()=>process.exit(0));\n`,
    'ui/settings.html': PAGE('markup settings'), 'cfg/inside': 'x' });
  // No name, skipped at export the same way; and no program for this platform.
  add('noname', { name: '', exe: { macos: 'noname' }, backup: { data: ['cfg'] } }, { 'cfg/inside': 'x' });
  return {
    dir,
    // Every line the fixture program read, parsed.
    lines() {
      if (!fs.existsSync(log)) return [];
      return fs.readFileSync(log, 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l));
    },
  };
}

module.exports = { writeExtensions, MARKUP };
