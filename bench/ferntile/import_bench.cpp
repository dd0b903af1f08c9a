// Importing a 5 MiB picture, one "profile/import-files" line of about 7 MB:
// the time from the line until its reply, and the program's peak memory
// above what it held before, against the line's size (each run is a fresh
// program, so its high-water mark belongs to this one import).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <random>

#include "ferntile_proc.h"
#include "rt/base64.h"
#include "rt/json_strict.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// kB of a /proc/<pid>/status field.
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

void BM_ImportFiveMebibytePicture(benchmark::State& state) {
  std::mt19937 gen(42);
  std::string picture(5 * 1024 * 1024, '\0');
  double ms_total = 0, copies_max = 0, copies_sum = 0;
  std::size_t line_size = 0;
  int runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& c : picture) c = static_cast<char>(gen());
    fttest::Json body = {{"files", {{"img/picture.png", rt::base64_encode(picture)}}}};
    const std::string line =
        fttest::Json{{"type", "ext-api"}, {"reqId", 1}, {"method", "POST"}, {"path", "profile/import-files"}, {"body", body}}.dump() + "\n";
    line_size = line.size();
    fttest::Ferntile ft;
    ft.register_with();
    ft.call("GET", "config");  // started and answering
    const long before_kb = status_kb(ft.pid(), "VmRSS");
    state.ResumeTiming();

    const auto t0 = Clock::now();
    ft.send_raw(line);
    auto reply = ft.find([](const fttest::Json& v) { return v.value("type", "") == "ext-api-response"; }, 30s);
    const auto t1 = Clock::now();
    state.PauseTiming();
    if (!reply || (*reply)["body"]["skipped"] != 0) {
      state.SkipWithError("the import failed");
      return;
    }
    const long peak_kb = status_kb(ft.pid(), "VmHWM");
    const double copies = static_cast<double>(peak_kb - before_kb) * 1024.0 / static_cast<double>(line.size());
    ms_total += std::chrono::duration<double, std::milli>(t1 - t0).count();
    copies_max = std::max(copies_max, copies);
    copies_sum += copies;
    ++runs;
    state.ResumeTiming();
  }
  state.counters["line_MB"] = static_cast<double>(line_size) / 1e6;
  state.counters["ms_per_import"] = ms_total / runs;
  state.counters["peak_over_line_avg"] = copies_sum / runs;
  state.counters["peak_over_line_max"] = copies_max;
}
BENCHMARK(BM_ImportFiveMebibytePicture)->Iterations(10)->Unit(benchmark::kMillisecond);

// Baseline: the same line read by the same JSON reader in this process, the
// largest part of the import's work.
void BM_ParseTheLineHere(benchmark::State& state) {
  std::mt19937 gen(42);
  std::string picture(5 * 1024 * 1024, '\0');
  for (auto& c : picture) c = static_cast<char>(gen());
  const std::string line =
      fttest::Json{{"type", "ext-api"}, {"reqId", 1}, {"method", "POST"}, {"path", "profile/import-files"},
                   {"body", {{"files", {{"img/picture.png", rt::base64_encode(picture)}}}}}}.dump();
  for (auto _ : state) {
    auto parsed = rt::parse_strict(line, {.max_depth = rt::PEER_DEPTH});
    benchmark::DoNotOptimize(parsed.ok());
  }
}
BENCHMARK(BM_ParseTheLineHere)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
