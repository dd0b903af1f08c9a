'use strict';
// The peer program (rtc_peer_main.cpp) seen from node: JSON lines in and
// out, its log kept for the checks. Shared by the browser test and the
// latency probe in bench/rtc.

const readline = require('node:readline');
const { spawn } = require('node:child_process');
const { Waiters } = require('../waiters');

const WAIT_MS = 15000;
// The project's Chromium flags for WebRTC on loopback.
const CHROMIUM_ARGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns'];

// The peer program: JSON lines in and out, its log kept for the checks.
class PeerProgram {
  // `onEvent` sees every event; one that returns true is not kept.
  constructor(args = [], onEvent = null) {
    this.events = [];
    this.log = '';
    this.waiters = new Waiters(WAIT_MS, () => `\n--- peer log ---\n${this.log}`);
    this.proc = spawn(process.env.QM_RTC_PEER, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    readline.createInterface({ input: this.proc.stdout }).on('line', (line) => {
      const e = JSON.parse(line);
      if (onEvent && onEvent(e)) return;
      this.events.push(e);
      this.notify();
    });
    this.proc.stderr.on('data', (d) => { this.log += d.toString(); this.notify(); });
  }

  send(msg) { this.proc.stdin.write(JSON.stringify(msg) + '\n'); }

  notify() { this.waiters.notify(); }

  until(check, what, ms = WAIT_MS) { return this.waiters.until(check, what, ms); }

  event(pred, what) { return this.until(() => this.events.find(pred), what); }

  async answer(id, sdp) {
    const from = this.events.length;
    this.send({ cmd: 'answer', id, sdp });
    return this.until(() => this.events.slice(from).find((e) => (e.type === 'answer' || e.type === 'error') && e.id === id),
      `the answer for ${id}`);
  }

  async stop() {
    this.proc.stdin.end();
    await new Promise((resolve) => {
      if (this.proc.exitCode !== null) return resolve();
      const t = setTimeout(() => { this.proc.kill('SIGKILL'); }, 10000);
      this.proc.on('exit', () => { clearTimeout(t); resolve(); });
    });
  }
}

module.exports = { PeerProgram, CHROMIUM_ARGS, WAIT_MS };
