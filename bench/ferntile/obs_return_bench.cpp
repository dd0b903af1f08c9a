// How soon the panel finds OBS again after OBS was away: a real OBS Studio is
// closed (killed) for FT_OBS_AWAY_S seconds (75 by default) and started again;
// the figure is the time from its port accepting until each ferntile reports
// it connected. With FERNTILE_BEFORE naming another build's ferntile program,
// that one runs beside this build's against the same OBS, in the same run.
// Run it inside a loopback-only network namespace:
//   unshare -n sh -c 'ip link set lo up && exec build/bench/bench_ferntile_obs_return'
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ferntile_proc.h"
#include "ferntile/obs/real/obs_studio.h"
#include "support/xserver.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using fttest::Json;

bool connected_line(const Json& l) {
  return l.value("type", "") == "ext-send" && l.value("to", "") == "mobiles" && l["payload"].is_object() &&
         l["payload"].value("kind", "") == "obs" && l["payload"].value("connected", false);
}

void BM_ObsFoundAgainAfterItWasAway(benchmark::State& state) {
  const char* away_env = std::getenv("FT_OBS_AWAY_S");
  const auto away = std::chrono::seconds(away_env != nullptr ? std::atoi(away_env) : 75);
  const char* before = std::getenv("FERNTILE_BEFORE");
  auto display = testsupport::XServer::start(testsupport::XServer::Kind::Xvfb, 1280, 720);
  obstest::ObsStudio obs("pw");
  obs.start();
  Json config = fttest::config_with(Json::object());
  config["obs"] = {{"enabled", true}, {"port", obs.port()}, {"password", "pw"}};

  std::vector<std::unique_ptr<fttest::Ferntile>> panels;
  panels.push_back(std::make_unique<fttest::Ferntile>());
  if (before != nullptr) {
    panels.push_back(std::make_unique<fttest::Ferntile>(fttest::Options{.command = {before}}));
  }
  for (auto& p : panels) {
    p->register_with(config);
    if (!p->find(connected_line, 20s)) {
      state.SkipWithError("a ferntile did not connect");
      return;
    }
  }
  std::vector<double> seconds(panels.size(), 0);
  for (auto _ : state) {
    obs.kill9();
    std::this_thread::sleep_for(away);  // the outage being measured
    obs.start();
    const auto listening = Clock::now();
    for (std::size_t i = 0; i < panels.size(); ++i) {
      if (!panels[i]->find(connected_line, 60s)) {
        state.SkipWithError("a ferntile did not find OBS again within 60 s");
        return;
      }
      seconds[i] = std::chrono::duration<double>(Clock::now() - listening).count();
    }
  }
  state.counters["this_build_s"] = seconds[0];
  if (seconds.size() > 1) {
    state.counters["before_s"] = seconds[1];
  }
}
BENCHMARK(BM_ObsFoundAgainAfterItWasAway)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
