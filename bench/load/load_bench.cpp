// The real quillmar under hostile load, one fresh program per case (so each
// peak is its own): what one large request, message or extension line costs
// in memory (growth of the peak resident size) and in time, and how long a
// phone's page load waits meanwhile (the slowest GET /mobile answered while
// the case ran). QM_QUILLMAR=<another build's quillmar> measures that build,
// for figures before and after a change in one run.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/run.h"
#include "ext/support/harness.h"
#include "transfer/archive_bytes.h"

namespace {

using namespace exttest;
using Clock = std::chrono::steady_clock;
constexpr std::size_t MIB = 1024 * 1024;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "load_bench: %s\n", what.c_str());
  std::exit(1);
}

// VmHWM of a process, in MiB.
double peak_mib(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stod(line.substr(6)) / 1024;
    }
  }
  return 0;
}

std::string empty_objects(std::size_t bytes) {
  std::string out = "[";
  out.reserve(bytes + 4);
  while (out.size() + 3 < bytes) {
    out += "{},";
  }
  return out + "{}]";
}

// A program with the fixture extension "bench" and a phone.
struct World {
  Install install;
  fs::path folder;
  std::unique_ptr<App> app;
  std::unique_ptr<Page> phone;
  int pid = 0;

  World() {
    folder = install.add(install.user(), "bench", "", Json{{"enabledByDefault", true}});
    app = std::make_unique<App>(install);
    auto r = wait_report(folder);
    if (!r) {
      fail("the extension did not start");
    }
    pid = (*r)["ppid"];
    phone = std::make_unique<Page>(*app, Page::Role::Phone);
  }
  bool pong(int n, std::chrono::milliseconds limit = 600s) {
    phone->command("bench", "ping", Json{{"n", n}});
    return phone
        ->next_where([&](const Json& m) { return m.value("type", "") == "ext" && m.value("pong", -1) == n; }, limit)
        .has_value();
  }
};

// Runs `step` while another thread loads the phone page again and again;
// reports the step's time, the peak's growth and the slowest page load.
void measure(benchmark::State& state, World& w, const std::function<void()>& step) {
  const double before = peak_mib(w.pid);
  std::atomic<bool> done{false};
  double slowest_ms = 0;
  std::size_t pages = 0;
  std::thread loader([&] {
    while (!done) {
      const auto t0 = Clock::now();
      auto r = w.app->get("/mobile?key=" + w.app->key());
      if (r.status != 200) {
        fail("GET /mobile: " + std::to_string(r.status));
      }
      slowest_ms = std::max(slowest_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      ++pages;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto t0 = Clock::now();
  step();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  loader.join();
  state.SetIterationTime(seconds);
  state.counters["growth_MiB"] = peak_mib(w.pid) - before;
  state.counters["slowest_page_ms"] = slowest_ms;
  state.counters["pages"] = static_cast<double>(pages);
}

void BM_WsMessageOfEmptyObjects(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0)) * MIB;
  const std::string text = R"({"type":"ext","ext":"bench","pad":)" + empty_objects(size) + "}";
  for (auto _ : state) {
    World w;
    measure(state, w, [&] {
      w.phone->send_text(text);
      if (!w.pong(1)) {
        fail("no pong after the message");
      }
    });
  }
}

void BM_ForwardedBodiesOfEmptyObjects(benchmark::State& state) {
  const std::string body = empty_objects(60 * MIB);
  const int at_once = static_cast<int>(state.range(0));
  for (auto _ : state) {
    World w;
    measure(state, w, [&] {
      std::vector<std::thread> calls;
      for (int i = 0; i < at_once; ++i) {
        calls.emplace_back([&] {
          auto r = w.app->http("POST", "/api/ext/bench/x", body, {{"content-type", "application/json"}}, true, 600s);
          if (r.status == 0) {
            fail("no reply to a forwarded call");
          }
        });
      }
      for (auto& c : calls) {
        c.join();
      }
    });
  }
}

void BM_ExtensionLineOfEmptyObjects(benchmark::State& state) {
  for (auto _ : state) {
    World w;
    measure(state, w, [&] {
      w.phone->command("bench", "objects", Json{{"size", 60 * MIB}, {"to", "host"}});
      if (!w.pong(1)) {
        fail("no pong after the line");
      }
    });
  }
}

// A small archive whose settings entry inflates to `range(0)` MiB of `{},`.
void BM_ImportOfAHugeSettingsEntry(benchmark::State& state) {
  const std::string entry = R"({"format":"quillmar-settings","version":1,"pad":)" +
                            empty_objects(static_cast<std::size_t>(state.range(0)) * MIB) + "}";
  uLongf size = compressBound(entry.size());
  std::string z(size, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(entry.data()), entry.size(), 9);
  const std::string raw = z.substr(2, size - 6);
  const auto crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(entry.data()), entry.size()));
  const std::string archive = transfertest::raw_archive(
      {{"quillmar.json", raw, 8, 0x0800, crc, static_cast<std::uint32_t>(raw.size()), static_cast<std::uint32_t>(entry.size())}});
  state.counters["archive_KiB"] = static_cast<double>(archive.size()) / 1024;
  for (auto _ : state) {
    World w;
    measure(state, w, [&] {
      if (w.app->http("POST", "/api/settings/import", archive, {}, true, 600s).status == 0) {
        fail("no reply to the import");
      }
    });
  }
}

// `range(0)` uploads of 240 MiB at once (not an archive: each is read whole,
// then refused).
void BM_ParallelLargeUploads(benchmark::State& state) {
  const std::string body(240 * MIB, 'x');
  const int at_once = static_cast<int>(state.range(0));
  for (auto _ : state) {
    World w;
    measure(state, w, [&] {
      std::vector<std::thread> uploads;
      for (int i = 0; i < at_once; ++i) {
        uploads.emplace_back([&] { (void)w.app->http("POST", "/api/settings/import", body, {}, true, 600s); });
      }
      for (auto& u : uploads) {
        u.join();
      }
    });
  }
}

// One chunked upload of 259 MiB in 1 MiB chunks (refused at 256 MiB).
void BM_ChunkedUpload(benchmark::State& state) {
  std::string raw = "POST /api/settings/import HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n";
  const std::string chunk = "100000\r\n" + std::string(MIB, 'x') + "\r\n";
  for (auto _ : state) {
    World w;
    std::string request = raw + "X-Quillmar-Key: " + w.app->key() + "\r\n\r\n";
    for (int i = 0; i < 259; ++i) {
      request += chunk;
    }
    request += "0\r\n\r\n";
    measure(state, w, [&] {
      (void)testsupport::http_raw(testsupport::HttpPeer{.port = w.app->port(), .limit = 600s}, request);
    });
  }
}

// An import that inflates 496 MiB of zeros: how long page loads wait.
void BM_HeavyImport(benchmark::State& state) {
  const std::string zeros(16 * MIB, '\0');
  uLongf size = compressBound(zeros.size());
  std::string z(size, '\0');
  compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(zeros.data()), zeros.size(), 1);
  const std::string raw = z.substr(2, size - 6);
  const auto crc = static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(zeros.data()), zeros.size()));
  std::vector<transfertest::RawEntry> entries;
  for (int i = 0; i < 31; ++i) {
    entries.push_back({"extensions/none/data/z" + std::to_string(i), raw, 8, 0x0800, crc,
                       static_cast<std::uint32_t>(raw.size()), static_cast<std::uint32_t>(zeros.size())});
  }
  const std::string archive = transfertest::raw_archive(entries);
  for (auto _ : state) {
    World w;
    measure(state, w, [&] { (void)w.app->http("POST", "/api/settings/import", archive, {}, true, 600s); });
  }
}

}  // namespace

BENCHMARK(BM_WsMessageOfEmptyObjects)->Arg(60)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ForwardedBodiesOfEmptyObjects)->Arg(1)->Arg(3)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ExtensionLineOfEmptyObjects)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ImportOfAHugeSettingsEntry)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ParallelLargeUploads)->Arg(6)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ChunkedUpload)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_HeavyImport)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

int main(int argc, char** argv) {
  return benchsupport::run_benchmarks(argc, argv, [] {});
}
