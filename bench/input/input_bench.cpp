// Latency of one injected pointer sample on a dummy Xorg with a virtual
// display: inject() until another client's XQueryPointer sees the pointer
// there. The baseline is that XQueryPointer round trip alone, so the ratio
// tells what injection adds on top of talking to the server at all. And the
// whole path of a touch: a phone's "pointer" on "/ws" of the real program
// (QM_QUILLMAR, another build's, to compare) until the pointer is there.
//
//   build/bench/bench_input [--benchmark_filter=Program]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/support/pointer_probe.h"
#include "bench/support/run.h"
#include "input/input.h"
#include "rt/json.h"
#include "support/program.h"
#include "support/xserver.h"
#include "vdisplay/macos_backend/vdisplay.h"

namespace {

using input::PointerPhase;
namespace mb = input::macos_backend;

struct Bed {
  testsupport::XServer server = testsupport::XServer::start(testsupport::XServer::Kind::DummyXorg);
  vdisplay::macos_backend::VDisplay vd{2400, 1080, 60};
  input::ScreenRect rect;
  benchsupport::PointerProbe probe;

  Bed() {
    if (!vd.create(2400, 1080, 60) || vd.method != "CGVirtualDisplay") {
      std::fprintf(stderr, "no virtual display\n");
      std::exit(1);
    }
    rect = mb::rect_for_display(vd.find_display_index()).value_or(input::ScreenRect{});
  }
};

Bed& bed() {
  static Bed b;
  return b;
}

void BM_QueryPointerBaseline(benchmark::State& state) {
  auto& b = bed();
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.probe.pointer());
  }
}
BENCHMARK(BM_QueryPointerBaseline)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(3000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// A drag across the virtual display: each sample at a new pixel, checked.
void BM_InjectUntilPointerThere(benchmark::State& state) {
  auto& b = bed();
  mb::inject(b.rect, {0.1, 0.5, 0.5, 0, 0, PointerPhase::Down, false});
  int i = 0;
  std::int64_t misses = 0;
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double x = 0.1 + 0.8 * (i % 1000) / 1000.0;
    ++i;
    mb::inject(b.rect, {x, 0.5, 0.5, 0, 0, PointerPhase::Move, false});
    const int want = static_cast<int>(mb::map_axis(x, b.rect.x, b.rect.width));
    auto again = b.probe.wait_for_column(want, std::chrono::seconds(2));
    if (!again) {
      state.SkipWithError("the pointer never arrived");
      return;
    }
    misses += *again;
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  mb::inject(b.rect, {0.5, 0.5, 0, 0, 0, PointerPhase::Up, false});
  benchsupport::report_latency(state, std::move(us), misses);
}
BENCHMARK(BM_InjectUntilPointerThere)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(3000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The monitor list the hub reads for every pointer sample it injects.
void BM_RectForDisplay(benchmark::State& state) {
  auto& b = bed();
  const std::size_t index = b.vd.find_display_index();
  for (auto _ : state) {
    auto r = mb::rect_for_display(index);
    if (!r) {
      state.SkipWithError("no rectangle for the virtual display");
      return;
    }
    benchmark::DoNotOptimize(r->width);
  }
}
BENCHMARK(BM_RectForDisplay)->Unit(benchmark::kMicrosecond)->Iterations(3000)->Repetitions(5)->ReportAggregatesOnly(true);

// The real program with one phone that started a stream on its own virtual
// display (a second one beside the bed's), made on first use.
struct ProgramBed {
  testsupport::Program program;
  std::unique_ptr<testsupport::WsPage> phone;
  input::ScreenRect rect;

  ProgramBed() {
    phone = std::make_unique<testsupport::WsPage>(program.port(), program.key());
    phone->send(rt::Json{{"type", "register-mobile"}});
    phone->send(rt::Json{{"refreshHz", 60}, {"screenH", 1080}, {"screenW", 2400}, {"type", "device-info"}});
    if (phone->next_of_skipping("stream-ready").is_null()) {
      std::fprintf(stderr, "no stream-ready:\n%s\n", program.log().c_str());
      std::exit(1);
    }
    auto displays = rt::Json::parse(testsupport::http(program.port(), "GET", "/api/displays", program.key()).body,
                                    nullptr, false);
    for (const auto& d : displays.is_array() ? displays : rt::Json::array()) {
      if (d.value("isVirtual", false)) {
        rect = input::ScreenRect{d.value("x", 0), d.value("y", 0), d.value("width", 0u), d.value("height", 0u)};
      }
    }
    if (rect.width == 0) {
      std::fprintf(stderr, "the program made no virtual display\n");
      std::exit(1);
    }
  }
};

// Each sample on a new pixel column, checked by the probe.
void BM_PointerFromWsThroughTheProgram(benchmark::State& state) {
  auto& b = bed();
  static ProgramBed p;
  auto move = [&](double x, const char* phase) {
    p.phone->send(rt::Json{{"phase", phase}, {"pointerType", "touch"}, {"pressure", 0.5}, {"type", "pointer"},
                           {"x", x}, {"y", 0.5}});
  };
  move(0.05, "down");
  int i = 0;
  std::int64_t misses = 0;
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(state.max_iterations));
  const int span = static_cast<int>(p.rect.width * 8 / 10);
  for (auto _ : state) {
    const int k = static_cast<int>(p.rect.width / 10) + 1 + (i++ % span);
    const auto t0 = std::chrono::steady_clock::now();
    move(static_cast<double>(k) / p.rect.width, "move");
    auto again = b.probe.wait_for_column(p.rect.x + k, std::chrono::seconds(2));
    if (!again) {
      state.SkipWithError("the pointer never arrived");
      return;
    }
    misses += *again;
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  move(0.5, "up");
  benchsupport::report_latency(state, std::move(us), misses);
}
BENCHMARK(BM_PointerFromWsThroughTheProgram)->Unit(benchmark::kMicrosecond)->Iterations(2000)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::run_benchmarks(argc, argv, [] { bed(); });
}
