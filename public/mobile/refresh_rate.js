// ---- Refresh rate: the median of 30 frame intervals, 0 when the page does not draw ----

const REFRESH_FRAMES = 31;
const REFRESH_LIMIT_MS = 1500;

const refreshHz = new Promise((resolve) => {
  const stamps = [];
  let done = false;
  const finish = (hz) => { if (!done) { done = true; resolve(hz); } };
  setTimeout(() => finish(0), REFRESH_LIMIT_MS);
  const step = (ts) => {
    if (done) return;
    stamps.push(ts);
    if (stamps.length < REFRESH_FRAMES) { requestAnimationFrame(step); return; }
    const intervals = [];
    for (let i = 1; i < stamps.length; i++) intervals.push(stamps[i] - stamps[i - 1]);
    intervals.sort((a, b) => a - b);
    const mid = intervals[15];
    finish(mid > 0 ? Math.round(1000 / mid) : 0);
  };
  requestAnimationFrame(step);
});
