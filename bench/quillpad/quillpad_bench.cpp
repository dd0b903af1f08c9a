// quillpad's key path against the pointer path, end to end through the real
// programs on an Xvfb this benchmark starts: `quillmar --headless` with
// quillpad enabled, one phone on "/ws" and another X client with a focused
// window. Alternately, a "button" tap (to the hub, quillpad's stdin, XTest)
// until the window's KeyPress, and a "pointer" move (the hub's own XTest
// injection) until its MotionNotify. Reported: median and p95 of each, and
// the ratio of the medians.
//
//   build/bench/bench_quillpad [--benchmark_repetitions=3]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "quillpad/bed/bed.h"
#include "quillpad/observer/x11_observer.h"
#include "support/xserver.h"
#include "bench/support/stats.h"

namespace {

using benchsupport::percentile;
using benchsupport::micros;

using quillpadtest::QuillmarRun;
using quillpadtest::WsPhone;
using rt::Json;
using testsupport::SeenEvent;
using Clock = std::chrono::steady_clock;

constexpr int WIDTH = 1920;
constexpr int HEIGHT = 1080;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "quillpad_bench: %s\n", what.c_str());
  std::exit(1);
}

struct World {
  testsupport::XServer server = testsupport::XServer::start(testsupport::XServer::Kind::Xvfb, WIDTH, HEIGHT);
  std::unique_ptr<testsupport::InputObserver> observer;
  std::unique_ptr<QuillmarRun> app;
  std::unique_ptr<WsPhone> phone;

  World() {
    testsupport::run_command("xset r off");
    observer = std::make_unique<testsupport::InputObserver>();
    app = std::make_unique<QuillmarRun>();
    if (!app->set_enabled("quillpad", true)) {
      fail("quillpad did not start: " + app->log());
    }
    phone = std::make_unique<WsPhone>(app->port(), app->key());
    phone->send({{"type", "device-info"}, {"screenW", WIDTH}, {"screenH", HEIGHT}, {"refreshHz", 60}});
    if (phone->next_of("stream-ready", std::chrono::seconds(20)).is_null()) {
      fail("no stream-ready: " + app->log());
    }
  }
};

World& world() {
  static World w;
  return w;
}

// Until the observer got an event of `kind` that `match` accepts; the time
// of its arrival.
std::optional<Clock::time_point> wait_event(SeenEvent::Kind kind, const std::function<bool(const SeenEvent&)>& match) {
  auto& obs = *world().observer;
  std::optional<Clock::time_point> at;
  obs.wait_for(
      [&](const std::vector<SeenEvent>& seen) {
        for (const auto& e : seen) {
          if (e.kind == kind && match(e)) {
            at = e.at;
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(5));
  return at;
}

// Argument: 0 taps "z" (a letter: the layout is read for it), 1 taps "F5".
void BM_TapAgainstPointer(benchmark::State& state) {
  auto& w = world();
  const std::string keys = state.range(0) == 0 ? "z" : "F5";
  const Json tap = {{"kind", "button"}, {"key", "bench"}, {"phase", "down"}, {"mode", "tap"},
                    {"action", {{"kind", "key"}, {"keys", keys}}}};
  std::vector<double> tap_us;
  std::vector<double> pointer_us;
  int column = 100;
  for (auto _ : state) {
    w.observer->take();
    auto t0 = Clock::now();
    w.phone->to_quillpad(tap);
    auto pressed = wait_event(SeenEvent::Kind::KeyDown, [&](const SeenEvent& e) { return e.keysym == keys; });
    if (!pressed || !wait_event(SeenEvent::Kind::KeyUp, [](const SeenEvent&) { return true; })) {
      state.SkipWithError("the key never arrived");
      return;
    }
    tap_us.push_back(micros(*pressed - t0));

    column = column >= WIDTH - 100 ? 100 : column + 1;
    w.observer->take();
    t0 = Clock::now();
    w.phone->send({{"type", "pointer"}, {"x", (column + 0.5) / WIDTH}, {"y", 0.5}, {"phase", "move"},
                   {"pressure", 0}, {"pointerType", "mouse"}});
    auto moved = wait_event(SeenEvent::Kind::Motion, [&](const SeenEvent& e) { return e.x == column; });
    if (!moved) {
      const auto [px, py] = w.observer->pointer();
      std::fprintf(stderr, "wanted column %d, the pointer is at %d,%d; seen:\n%s", column, px, py,
                   testsupport::describe(w.observer->take()).c_str());
      state.SkipWithError("the pointer never arrived");
      return;
    }
    pointer_us.push_back(micros(*moved - t0));
  }
  state.counters["tap_p50_us"] = percentile(tap_us, 0.5);
  state.counters["tap_p95_us"] = percentile(tap_us, 0.95);
  state.counters["pointer_p50_us"] = percentile(pointer_us, 0.5);
  state.counters["pointer_p95_us"] = percentile(pointer_us, 0.95);
  state.counters["ratio_p50"] = percentile(tap_us, 0.5) / percentile(pointer_us, 0.5);
}
BENCHMARK(BM_TapAgainstPointer)->ArgName("fkey")->Arg(0)->Arg(1)->Iterations(1000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  world();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
