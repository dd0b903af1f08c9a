'use strict';
// Waits on state that events change: until() resolves with the first truthy
// value of check(), tried again on every notify(), or fails after its time-out.

class Waiters {
  // `more()` is added to a time-out's message (a log to read, say).
  constructor(ms, more = () => '') {
    this.ms = ms;
    this.more = more;
    this.list = [];
  }

  notify() {
    for (const w of [...this.list]) {
      const v = w.check();
      if (v) {
        this.list.splice(this.list.indexOf(w), 1);
        clearTimeout(w.timer);
        w.resolve(v);
      }
    }
  }

  until(check, what, ms = this.ms) {
    const v = check();
    if (v) return Promise.resolve(v);
    return new Promise((resolve, reject) => {
      const w = { check, resolve };
      w.timer = setTimeout(() => {
        this.list.splice(this.list.indexOf(w), 1);
        reject(new Error(`timed out waiting for ${what}${this.more()}`));
      }, ms);
      this.list.push(w);
    });
  }
}

module.exports = { Waiters };
