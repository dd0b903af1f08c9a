/*
 * Watches the pointer through an X connection of its own by asking the server repeatedly, and
 * turns collected latencies into benchmark counters. Waiting is a busy loop without sleep, so a
 * sample's resolution is about one query round trip.
 */
#include "bench/support/pointer_probe.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace benchsupport {

void PointerProbe::Close::operator()(_XDisplay* d) const { XCloseDisplay(d); }

PointerProbe::PointerProbe() : dpy_(XOpenDisplay(nullptr)) {
  if (!dpy_) {
    std::fprintf(stderr, "no X connection for the pointer probe\n");
    std::exit(1);
  }
}

PointerProbe::~PointerProbe() = default;

std::pair<int, int> PointerProbe::pointer() const {
  Display* d = dpy_.get();
  Window root = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return {rx, ry};
}

// Asks at least once, even with a zero limit; 0 means the first answer already matched. The
// deadline is checked only after a miss.
std::optional<std::int64_t> PointerProbe::wait_for_column(int x, std::chrono::milliseconds limit) const {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  std::int64_t again = 0;
  while (pointer().first != x) {
    ++again;
    if (std::chrono::steady_clock::now() > give_up) {
      return std::nullopt;
    }
  }
  return again;
}

void report_latency(benchmark::State& state, std::vector<double> us, std::int64_t requeries) {
  std::sort(us.begin(), us.end());
  state.counters["requeries"] = benchmark::Counter(static_cast<double>(requeries), benchmark::Counter::kAvgIterations);
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    // Integer division keeps the index below the size: 200 samples give indexes 100, 190 and 198,
    // and one sample gives 0 for all three.
    state.counters["p95_us"] = us[us.size() * 95 / 100];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
}

}  // namespace benchsupport
