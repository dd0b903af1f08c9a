// A phone's cell press through the real programs until an X client has the
// KeyPress, beside XTest posting the same key straight from this benchmark,
// on an Xvfb it starts: `quillmar --headless` with ferntile enabled and a key
// cell saved through its routes, one phone on "/ws", another X client with a
// focused window. Reported: median and p95 of each path, their ratio and
// difference at the median.
//
//   build/bench/bench_ferntile_press [--benchmark_repetitions=3]
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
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

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "ferntile_press_bench: %s\n", what.c_str());
  std::exit(1);
}

struct World {
  testsupport::XServer server = testsupport::XServer::start(testsupport::XServer::Kind::Xvfb, 1920, 1080);
  std::unique_ptr<testsupport::InputObserver> observer;
  std::unique_ptr<QuillmarRun> app;
  std::unique_ptr<WsPhone> phone;
  Display* straight = nullptr;  // this benchmark's own XTest connection

  World() {
    testsupport::run_command("xset r off");
    observer = std::make_unique<testsupport::InputObserver>();
    app = std::make_unique<QuillmarRun>();
    if (!app->set_enabled("ferntile", true)) {
      fail("ferntile did not start: " + app->log());
    }
    const Json config = {{"profiles", Json::array({Json{{"id", "p"},
                                                        {"pages", Json::array({Json{
                                                                      {"id", "g"},
                                                                      {"cells", {{"k", {{"action", {{"kind", "key"}, {"keys", "z"}}}}}}},
                                                                  }})}}})}};
    auto saved = app->request("PUT", "/api/ext/ferntile/config", config);
    if (saved.status != 200) {
      fail("the configuration was not saved: " + std::to_string(saved.status) + " " + saved.body);
    }
    phone = std::make_unique<WsPhone>(app->port(), app->key());
    straight = XOpenDisplay(nullptr);
    if (straight == nullptr) {
      fail("no display");
    }
  }
};

World& world() {
  static World w;
  return w;
}

// The arrival of the observer's first KeyPress of "z", then its release.
std::optional<Clock::time_point> wait_z() {
  auto& obs = *world().observer;
  std::optional<Clock::time_point> at;
  bool released = false;
  obs.wait_for(
      [&](const std::vector<SeenEvent>& seen) {
        for (const auto& e : seen) {
          if (e.kind == SeenEvent::Kind::KeyDown && e.keysym == "z" && !at) {
            at = e.at;
          }
          released = released || (at && e.kind == SeenEvent::Kind::KeyUp);
        }
        return at && released;
      },
      std::chrono::seconds(5));
  return released ? at : std::nullopt;
}

void BM_PressAgainstXTest(benchmark::State& state) {
  auto& w = world();
  const Json press = {{"type", "ext"}, {"ext", "ferntile"}, {"kind", "press"}, {"profile", "p"},
                      {"page", "g"},   {"cell", "k"},        {"hold", false}};
  const KeyCode z = XKeysymToKeycode(w.straight, XStringToKeysym("z"));
  std::vector<double> press_us;
  std::vector<double> xtest_us;
  for (auto _ : state) {
    w.observer->take();
    auto t0 = Clock::now();
    w.phone->send(press);
    auto pressed = wait_z();
    if (!pressed) {
      state.SkipWithError("the press never arrived");
      return;
    }
    press_us.push_back(micros(*pressed - t0));

    w.observer->take();
    t0 = Clock::now();
    XTestFakeKeyEvent(w.straight, z, True, CurrentTime);
    XTestFakeKeyEvent(w.straight, z, False, CurrentTime);
    XSync(w.straight, False);
    auto straight = wait_z();
    if (!straight) {
      state.SkipWithError("the straight key never arrived");
      return;
    }
    xtest_us.push_back(micros(*straight - t0));
  }
  const double p50 = percentile(press_us, 0.5);
  const double x50 = percentile(xtest_us, 0.5);
  state.counters["press_p50_us"] = p50;
  state.counters["press_p95_us"] = percentile(press_us, 0.95);
  state.counters["xtest_p50_us"] = x50;
  state.counters["xtest_p95_us"] = percentile(xtest_us, 0.95);
  state.counters["ratio_p50"] = p50 / x50;
  state.counters["diff_p50_us"] = p50 - x50;
}
BENCHMARK(BM_PressAgainstXTest)->Iterations(300)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  world();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
