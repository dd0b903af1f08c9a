'use strict';
// Order statistics of latency samples, shared by the latency benchmarks.

function stats(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];
  return { n: s.length, median: q(0.5), p95: q(0.95), min: s[0], max: s[s.length - 1] };
}

// "median 31.2 p95 44.0 min 20.1 max 60.3 (n=150)"
function describe(s) {
  if (!s.n) return 'no samples';
  const f = (x) => x.toFixed(1);
  return `median ${f(s.median)} p95 ${f(s.p95)} min ${f(s.min)} max ${f(s.max)} (n=${s.n})`;
}

module.exports = { stats, describe };
