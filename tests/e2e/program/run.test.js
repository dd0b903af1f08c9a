'use strict';
// scripts/run as a newcomer starts it without a display: it builds the
// programs (already built here), starts a display server of its own and
// quillmar, and prints the addresses only once quillmar serves; Ctrl+C (an
// interrupt to its process group) stops both.

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { freePort, poll, tempDir, WAIT_MS } = require('./program');

const ROOT = path.resolve(__dirname, '../../..');
const BUILD_DIR = process.env.QM_QUILLMAR ? path.dirname(path.dirname(path.resolve(process.env.QM_QUILLMAR))) : path.join(ROOT, 'build');

// The exit code, or 'still running' after `ms`.
function exitWithin(run, ms) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve('still running'), ms); });
  return Promise.race([run.exited, late]).finally(() => clearTimeout(timer));
}

function startRun(t, port) {
  const config = tempDir('run');
  const env = { ...process.env, XDG_CONFIG_HOME: config, QUILLMAR_LANG: 'en', BUILD_DIR, NO_COLOR: '1' };
  for (const v of ['DISPLAY', 'WAYLAND_DISPLAY', 'XDG_SESSION_TYPE', 'QM_WERROR', 'QM_SANITIZE', 'QM_BENCHMARKS', 'QM_SANITIZE_SKIP_LABELS']) delete env[v];
  const proc = spawn(path.join(ROOT, 'scripts', 'run'), ['--port', String(port)], { cwd: ROOT, env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { proc, out: '', err: '', config, exited: new Promise((resolve) => proc.once('exit', (code) => resolve(code))) };
  proc.stdout.on('data', (d) => { run.out += d; });
  proc.stderr.on('data', (d) => { run.err += d; });
  t.after(async () => {
    if (proc.exitCode === null) {
      try { process.kill(-proc.pid, 'SIGKILL'); } catch (e) {}
    }
    fs.rmSync(config, { recursive: true, force: true });
  });
  return run;
}

test('prints the settings page and the phone address once quillmar serves, and Ctrl+C stops it', async (t) => {
  const port = await freePort();
  const run = startRun(t, port);
  await poll(() => /Ctrl\+C stops/.test(run.out) || run.proc.exitCode !== null, 'the addresses', 120000);
  const key = fs.readFileSync(path.join(run.config, 'Quillmar', 'access_key'), 'utf8').trim();
  assert.match(run.out, new RegExp(`run: settings page, in a browser on this computer: http://localhost:${port}/\n`), run.out + run.err);
  assert.match(run.out, new RegExp(`run: open on the phone: http://[0-9.]+:${port}/mobile\\?key=${key}\n`), run.out);
  assert.match(run.out, /run: Ctrl\+C stops quillmar and this display server\./);
  // The phone address comes after quillmar's own start-up lines, when it serves.
  assert.ok(run.out.indexOf('run: open on the phone') > run.out.indexOf(`http://localhost:${port}/\n`));
  process.kill(-run.proc.pid, 'SIGINT');
  assert.equal(await exitWithin(run, WAIT_MS), 0, run.out + run.err);
  assert.match(run.out, /Ctrl\+C received, cleaning up\.\.\./);
});

test('prints no address when quillmar cannot start (the port is taken)', async (t) => {
  const taken = net.createServer(() => {});
  await new Promise((resolve) => taken.listen(0, '127.0.0.1', resolve));
  t.after(() => taken.close());
  const port = taken.address().port;
  const run = startRun(t, port);
  const code = await exitWithin(run, 120000);
  assert.equal(code, 1, run.out + run.err);
  assert.doesNotMatch(run.out, /open on the phone|settings page|Ctrl\+C stops/, run.out);
  assert.match(run.err, new RegExp(`Port ${port} could not be used`), run.err);
});
