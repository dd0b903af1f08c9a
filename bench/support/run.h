#pragma once
// The main() of a benchmark on a test bed: logging off, so no log line is
// timed, and the bed brought up before the first benchmark, so none of them
// pays for its start.

#include <benchmark/benchmark.h>

#include <functional>

#include "rt/logging.h"

namespace benchsupport {

inline int run_benchmarks(int argc, char** argv, const std::function<void()>& set_up) {
  qlog::Config cfg;
  cfg.filter = *qlog::Filter::parse("off");
  qlog::install(cfg);
  benchmark::Initialize(&argc, argv);
  set_up();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace benchsupport
