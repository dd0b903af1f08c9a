#pragma once
// What the pointer benchmarks share: another X client that watches where the
// pointer is, and the latency figures of a run. Xlib stays out of this header
// (its macros clash with the project's).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

struct _XDisplay;

namespace benchsupport {

class PointerProbe {
 public:
  // Connects to $DISPLAY; exits the benchmark when it cannot.
  PointerProbe();
  ~PointerProbe();
  PointerProbe(const PointerProbe&) = delete;
  PointerProbe& operator=(const PointerProbe&) = delete;

  // The pointer's root coordinates, one XQueryPointer round trip.
  std::pair<int, int> pointer() const;

  // Asks until the pointer is on column `x`: how many times it was asked
  // again, or nothing when it did not get there within `limit`.
  std::optional<std::int64_t> wait_for_column(int x, std::chrono::milliseconds limit) const;

 private:
  struct Close {
    void operator()(_XDisplay* d) const;
  };
  std::unique_ptr<_XDisplay, Close> dpy_;
};

// The latencies of one run (microseconds, each sample's) and the extra asks
// they took, as the run's counters: p50_us, p95_us, p99_us, requeries per
// iteration.
void report_latency(benchmark::State& state, std::vector<double> us, std::int64_t requeries);

}  // namespace benchsupport
