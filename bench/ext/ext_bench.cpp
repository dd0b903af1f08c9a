// The extension host end to end, against the real quillmar and the fixture
// extension on loopback:
// - a phone's "ext" message to the extension and its answer back to the
//   phone (median and p99), beside a "/ws" round trip the hub answers itself
//   ("device-info" while no display is ready), as a ratio;
// - relay lines a second each way, 100-byte and 4 KiB lines;
// - the resident memory of quillmar during 10 s of an extension flooding the
//   phones while one phone reads nothing.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "ext/support/harness.h"

namespace {

using namespace exttest;
using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "ext_bench: %s\n", what.c_str());
  std::exit(1);
}

struct World {
  Install install;
  fs::path echo;
  std::unique_ptr<App> app;
  std::unique_ptr<Page> phone;
  int host_pid = 0;

  World() {
    echo = install.add(install.user(), "bench", "", Json{{"enabledByDefault", true}});
    install.add(install.user(), "flood", "flood=4096");
    app = std::make_unique<App>(install);
    auto r = wait_report(echo);
    if (!r) {
      fail("the extension did not start");
    }
    host_pid = (*r)["ppid"];
    phone = std::make_unique<Page>(*app, Page::Role::Phone);
    // Its join event has reached the extension once a ping comes back.
    ping(0);
  }

  bool ping(int n) {
    phone->command("bench", "ping", Json{{"n", n}});
    return phone->next_where([&](const Json& m) { return m.value("type", "") == "ext" && m.value("pong", -1) == n; })
        .has_value();
  }
  bool hub_answer() {
    phone->send(Json{{"type", "device-info"}, {"screenW", 2400}, {"screenH", 1080}, {"refreshHz", 60}});
    return phone->next_where([](const Json& m) { return m.value("type", "") == "vd-error"; }).has_value();
  }
};

World& world() {
  static World w;
  return w;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The CPU time quillmar has used so far (user and system), in microseconds.
double cpu_us(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) {
    return 0;
  }
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) {
      ticks += std::stod(field);
    }
  }
  return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Each iteration: one round trip the hub answers, one through the extension.
void BM_RoundTrip(benchmark::State& state) {
  auto& w = world();
  std::vector<double> hub;
  std::vector<double> ext;
  int n = 1;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!w.hub_answer()) {
      state.SkipWithError("no hub answer");
      return;
    }
    auto t1 = Clock::now();
    if (!w.ping(n++)) {
      state.SkipWithError("no pong");
      return;
    }
    auto t2 = Clock::now();
    hub.push_back(micros(t1 - t0));
    ext.push_back(micros(t2 - t1));
  }
  state.counters["hub_p50_us"] = percentile(hub, 0.5);
  state.counters["hub_p99_us"] = percentile(hub, 0.99);
  state.counters["ext_p50_us"] = percentile(ext, 0.5);
  state.counters["ext_p99_us"] = percentile(ext, 0.99);
  state.counters["ext_over_hub"] = percentile(ext, 0.5) / percentile(hub, 0.5);
}
BENCHMARK(BM_RoundTrip)->Iterations(10000)->Repetitions(3)->Unit(benchmark::kMicrosecond);

// Extension to phone: the extension writes `count` lines of the size given;
// the time until the phone has the last.
void BM_LinesToPhone(benchmark::State& state) {
  auto& w = world();
  const auto size = static_cast<std::size_t>(state.range(0));
  const int count = 20000;
  for (auto _ : state) {
    const double cpu0 = cpu_us(w.host_pid);
    auto t0 = Clock::now();
    w.phone->command("bench", "flood", Json{{"count", count}, {"size", size}, {"to", w.phone->id()}});
    for (int i = 0; i < count; ++i) {
      if (!w.phone->next_text()) {
        state.SkipWithError("lines lost");
        return;
      }
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    state.counters["lines_per_s"] = count / s;
    state.counters["MB_per_s"] = static_cast<double>(count) * static_cast<double>(size) / s / 1e6;
    state.counters["host_cpu_us_per_line"] = (cpu_us(w.host_pid) - cpu0) / count;
  }
}
BENCHMARK(BM_LinesToPhone)->ArgName("line_bytes")->Arg(100)->Arg(4096)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

// Phone to extension: page messages of about the size given, in windows of
// 128 (the host drops what finds the extension's queue of 256 full, so a page
// that wants everything delivered paces itself), each window closed by a
// question the extension answers once it has read the window.
void BM_LinesToExtension(benchmark::State& state) {
  auto& w = world();
  const auto size = static_cast<std::size_t>(state.range(0));
  const int windows = 100;
  const int window = 128;
  // The ext-message line carries the page's message and its envelope.
  const std::string pad(size > 110 ? size - 110 : 1, 'p');
  for (auto _ : state) {
    const double cpu0 = cpu_us(w.host_pid);
    auto t0 = Clock::now();
    for (int k = 0; k < windows; ++k) {
      for (int i = 0; i < window; ++i) {
        w.phone->command("bench", "sink", Json{{"pad", pad}});
      }
      w.phone->command("bench", "count");
      if (!w.phone->next_where([](const Json& m) { return m.contains("count"); })) {
        state.SkipWithError("no count");
        return;
      }
    }
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    state.counters["lines_per_s"] = windows * (window + 1) / s;
    state.counters["host_cpu_us_per_line"] = (cpu_us(w.host_pid) - cpu0) / (windows * (window + 1));
  }
}
BENCHMARK(BM_LinesToExtension)->ArgName("line_bytes")->Arg(100)->Arg(4096)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

long rss_kib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return 0;
}

// 10 s of an extension writing 4 KiB lines to every phone as fast as it can,
// one phone reading them, one reading nothing.
void BM_FloodMemory(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    Page stalled(*w.app, Page::Role::Phone);
    stalled.stop_reading();
    Page reader(*w.app, Page::Role::Phone);
    const long start = rss_kib(w.host_pid);
    if (!w.app->set_enabled("flood", true)) {
      state.SkipWithError("flood did not start");
      return;
    }
    long peak = start;
    std::size_t got = 0;
    auto t0 = Clock::now();
    int answered = 0;
    while (Clock::now() - t0 < 10s) {
      for (int i = 0; i < 100; ++i) {
        if (reader.next_text(5s)) {
          ++got;
        }
      }
      peak = std::max(peak, rss_kib(w.host_pid));
      answered += w.app->get("/api/state").status == 200 ? 1 : 0;
    }
    const long end = rss_kib(w.host_pid);
    w.app->set_enabled("flood", false);
    state.SetIterationTime(10);
    state.counters["rss_start_MB"] = static_cast<double>(start) / 1024;
    state.counters["rss_peak_MB"] = static_cast<double>(peak) / 1024;
    state.counters["rss_end_MB"] = static_cast<double>(end) / 1024;
    state.counters["reader_lines_per_s"] = static_cast<double>(got) / 10;
    state.counters["api_answers"] = answered;
  }
}
BENCHMARK(BM_FloodMemory)->UseManualTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  world();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
