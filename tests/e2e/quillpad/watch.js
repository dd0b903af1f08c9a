'use strict';
// The X observer program beside the browser: what applications see of the
// keys, buttons and moves that reach the display.

const path = require('node:path');
const { spawn } = require('node:child_process');
const { Waiters } = require('../waiters');

const ROOT = path.resolve(__dirname, '../../..');
const WATCH = process.env.QM_WATCH || path.join(ROOT, 'build', 'tests', 'quillpad_x11_watch');

class XWatch {
  static async start(x) {
    const w = new XWatch(x);
    await w.waiters.until(() => w.ready, 'the X observer to start');
    return w;
  }

  constructor(x) {
    this.events = [];
    this.answers = [];
    this.ready = false;
    this.waiters = new Waiters(15000, () => `\nevents: ${JSON.stringify(this.events.slice(-20))}`);
    this.proc = spawn(WATCH, [], { env: x.env, stdio: ['pipe', 'pipe', 'inherit'] });
    let buf = '';
    this.proc.stdout.on('data', (d) => {
      buf += d.toString();
      for (let nl; (nl = buf.indexOf('\n')) >= 0; buf = buf.slice(nl + 1)) {
        const m = JSON.parse(buf.slice(0, nl));
        if (m.ready) this.ready = true;
        else if (m.event) this.events.push(m);
        else this.answers.push(m);
      }
      this.waiters.notify();
    });
  }

  // The events so far, and none after.
  take() {
    return this.events.splice(0);
  }

  until(check, what) {
    return this.waiters.until(() => check(this.events), what);
  }

  async ask(what) {
    const before = this.answers.length;
    this.proc.stdin.write(`${what}\n`);
    await this.waiters.until(() => this.answers.length > before, `an answer to ${what}`);
    return this.answers[before][what];
  }

  // Waits until the keys down are `want` (sorted keysym names).
  async downBecomes(want) {
    const end = Date.now() + 15000;
    for (;;) {
      const down = await this.ask('down');
      if (JSON.stringify(down) === JSON.stringify(want)) return;
      if (Date.now() > end) throw new Error(`keys down ${JSON.stringify(down)}, wanted ${JSON.stringify(want)}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  stop() {
    this.proc.stdin.end();
  }
}

module.exports = { XWatch };
