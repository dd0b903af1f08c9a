// The archive writer and reader on about 100 MiB of mixed content (text and
// already compressed media) against plain zlib deflate and inflate of the
// same bytes, and export and import of that content end to end through the
// real quillmar with its peak resident memory; and the resident memory of
// quillmar before and after a 60 MiB configuration from an extension and a
// 40 MiB message from a phone, once each is handled.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <fstream>
#include <random>
#include <thread>

#include "bench/support/run.h"
#include "rt/files.h"
#include "transfer/zip.h"
#include "transfer/content.h"
#include "transfer/process/program.h"
#include "support/ws_page.h"

namespace {

using transfer::zip::Entry;
using transfertest::raw_deflate;
constexpr std::size_t MIB = 1024 * 1024;
constexpr int FILES = 50;  // of each kind, 1 MiB each

// 50 MiB of JSON-like text and 50 MiB of random bytes, as settings and media.
const std::vector<Entry>& content() {
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> out;
    std::mt19937_64 gen(5);
    for (int i = 0; i < FILES; ++i) {
      std::string text;
      while (text.size() < MIB) {
        text += "{\"cell\": " + std::to_string(gen() % 100000) + ", \"label\": \"ボタン " +
                std::to_string(gen() % 1000) + "\", \"action\": \"key\", \"keys\": \"cmd+shift+" +
                static_cast<char>('a' + gen() % 26) + "\"},\n";
      }
      text.resize(MIB);
      out.push_back({"extensions/bench/data/state/cells-" + std::to_string(i) + ".json", std::move(text)});
      std::string media(MIB, '\0');
      for (std::size_t k = 0; k < media.size(); k += 8) {
        const auto v = gen();
        std::memcpy(media.data() + k, &v, 8);
      }
      out.push_back({"extensions/bench/data/state/media-" + std::to_string(i) + ".bin", std::move(media)});
    }
    return out;
  }();
  return entries;
}

std::string raw_inflate(std::string_view in, std::size_t size) {
  z_stream z{};
  inflateInit2(&z, -15);
  std::string out(size, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_FINISH);
  inflateEnd(&z);
  return out;
}

std::string write_archive() {
  transfer::zip::Writer w;
  std::uint64_t bound = 22;
  for (const auto& e : content()) {
    bound += transfer::zip::Writer::bound(e.name, e.bytes.size());
  }
  w.reserve(bound);
  for (const auto& e : content()) {
    w.add(e.name, e.bytes);
  }
  return std::move(w).finish();
}

const std::string& archive() {
  static const std::string a = write_archive();
  return a;
}

const std::vector<std::string>& deflated() {
  static const std::vector<std::string> d = [] {
    std::vector<std::string> out;
    for (const auto& e : content()) {
      out.push_back(raw_deflate(e.bytes));
    }
    return out;
  }();
  return d;
}

double seconds_of(const std::function<void()>& f) {
  auto t = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The better of three runs: the baseline of the ratios.
double best_of_three(const std::function<void()>& f) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    best = std::min(best, seconds_of(f));
  }
  return best;
}

// The baselines keep what they produce until the pass ends, as the archive
// and the reader's entries are kept: fresh memory is a large part of the cost.
void deflate_all() {
  std::vector<std::string> kept;
  for (const auto& e : content()) {
    kept.push_back(raw_deflate(e.bytes));
  }
  benchmark::DoNotOptimize(kept);
}

void inflate_all() {
  const auto& d = deflated();
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < d.size(); ++i) {
    kept.push_back(raw_inflate(d[i], content()[i].bytes.size()));
  }
  benchmark::DoNotOptimize(kept);
}

double zlib_deflate_s() {
  static const double s = best_of_three(deflate_all);
  return s;
}

double zlib_inflate_s() {
  static const double s = best_of_three(inflate_all);
  return s;
}

// Every entry is 1 MiB.
double content_mib() { return static_cast<double>(content().size()); }

void BM_ArchiveWrite(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    total += seconds_of([] { benchmark::DoNotOptimize(write_archive()); });
  }
  state.counters["zlib_deflate_s"] = zlib_deflate_s();
  state.counters["ratio"] = total / static_cast<double>(state.iterations()) / zlib_deflate_s();
  state.counters["archive_MiB"] = static_cast<double>(archive().size()) / MIB;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content().size() * MIB));
}
BENCHMARK(BM_ArchiveWrite)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ZlibDeflate(benchmark::State& state) {
  for (auto _ : state) {
    deflate_all();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content().size() * MIB));
}
BENCHMARK(BM_ZlibDeflate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ArchiveRead(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    bool ok = true;
    total += seconds_of([&] {
      auto r = transfer::zip::read(archive());
      ok = r.ok();
      benchmark::DoNotOptimize(r);
    });
    if (!ok) {
      state.SkipWithError("the archive did not read back");
      return;
    }
  }
  state.counters["zlib_inflate_s"] = zlib_inflate_s();
  state.counters["ratio"] = total / static_cast<double>(state.iterations()) / zlib_inflate_s();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content().size() * MIB));
}
BENCHMARK(BM_ArchiveRead)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_ZlibInflate(benchmark::State& state) {
  for (auto _ : state) {
    inflate_all();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content().size() * MIB));
}
BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// ---- Through the real program ---------------------------------------------------

// VmHWM or VmRSS of a process, in MiB.
double memory_mib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) {
      return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
  }
  return 0;
}

// A home with the extension "bench" (off, so nothing runs) whose data
// folder holds the content.
void install(const tp::Home& home, bool with_files) {
  home.install("bench", tp::manifest("bench", {"state/"}, rt::Json::array(), false));
  if (with_files) {
    const std::string prefix = "extensions/bench/data/";
    for (const auto& e : content()) {
      home.write(home.extension("bench") / e.name.substr(prefix.size()), e.bytes);
    }
  }
}

std::string exported;  // the archive of the export run, for the import run

void BM_ExportThroughQuillmar(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    tp::Home home;
    install(home, true);
    tp::Program q(home);
    (void)q.get("/api/state");
    const double before = memory_mib(q.pid(), "VmHWM");
    state.ResumeTiming();
    auto r = q.export_settings();
    state.PauseTiming();
    if (r.status != 200 || r.json()["ok"] != true) {
      state.SkipWithError("the export failed");
      return;
    }
    exported = home.read(r.json()["path"].get<std::string>());
    state.counters["peak_MiB"] = memory_mib(q.pid(), "VmHWM");
    state.counters["growth_MiB"] = memory_mib(q.pid(), "VmHWM") - before;
    state.counters["content_plus_archive_MiB"] = content_mib() + static_cast<double>(exported.size()) / MIB;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ExportThroughQuillmar)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_ImportThroughQuillmar(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    if (exported.empty()) {
      state.SkipWithError("run with the export benchmark first");
      return;
    }
    tp::Home home;
    install(home, false);
    tp::Program q(home);
    (void)q.get("/api/state");
    const double before = memory_mib(q.pid(), "VmHWM");
    state.ResumeTiming();
    auto r = q.import_settings(exported);
    state.PauseTiming();
    if (r.status != 200 || r.json()["applied"] != rt::Json({"bench"})) {
      state.SkipWithError("the import failed");
      return;
    }
    state.counters["peak_MiB"] = memory_mib(q.pid(), "VmHWM");
    state.counters["growth_MiB"] = memory_mib(q.pid(), "VmHWM") - before;
    state.counters["content_plus_archive_MiB"] = content_mib() + static_cast<double>(exported.size()) / MIB;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ImportThroughQuillmar)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// quillmar's resident memory before a large message, right after it was
// handled, and at most `settle` later once it fell within `slack` of before.
struct MemoryAfter {
  double before = 0, handled = 0, settled = 0, settle_s = 0;
};

MemoryAfter memory_after(pid_t pid, double before, std::chrono::seconds settle, double slack = 30) {
  MemoryAfter m{.before = before, .handled = memory_mib(pid, "VmRSS")};
  const auto handled = std::chrono::steady_clock::now();
  m.settled = m.handled;
  while (m.settled > before + slack && std::chrono::steady_clock::now() < handled + settle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    m.settled = memory_mib(pid, "VmRSS");
  }
  m.settle_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - handled).count();
  return m;
}

void report(benchmark::State& state, const MemoryAfter& m) {
  state.counters["before_MiB"] = m.before;
  state.counters["handled_MiB"] = m.handled;
  state.counters["settled_MiB"] = m.settled;
  state.counters["settle_s"] = m.settle_s;
}

// An extension saves a 60 MiB configuration (refused: over the 1 MB kept)
// and then a small one, which settings.json keeps.
void BM_LargeConfigMemory(benchmark::State& state) {
  for (auto _ : state) {
    tp::Home home;
    home.install("cfg", tp::manifest("cfg", rt::Json::array()), false);
    home.write(home.extension("cfg") / "run.sh", tp::large_config_script(60 * MIB));
    std::filesystem::permissions(home.extension("cfg") / "run.sh", std::filesystem::perms::owner_all);
    tp::Program q(home);
    if (!q.wait_log("拡張機能 cfg を起動しました")) {
      state.SkipWithError("the extension did not start");
      return;
    }
    const double before = memory_mib(q.pid(), "VmRSS");
    if (q.get("/api/ext/cfg/go").status != 200 || !q.wait_log("拡張機能 cfg の設定を保存できませんでした")) {
      state.SkipWithError("the configuration was not refused");
      return;
    }
    bool kept = false;
    for (auto until = std::chrono::steady_clock::now() + tp::WAIT; !kept && std::chrono::steady_clock::now() < until;) {
      kept = home.read(home.config() / "settings.json").find(R"("small")") != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!kept) {
      state.SkipWithError("the small configuration was not kept");
      return;
    }
    report(state, memory_after(q.pid(), before, std::chrono::seconds(60)));
  }
}
BENCHMARK(BM_LargeConfigMemory)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// A phone sends a 40 MiB message on "/ws"; the answer to its next one says
// the large one was handled.
void BM_LargePhoneMessageMemory(benchmark::State& state) {
  for (auto _ : state) {
    tp::Home home;
    tp::Program q(home);
    testsupport::WsPage phone(q.port(), q.key());
    phone.register_mobile();
    const double before = memory_mib(q.pid(), "VmRSS");
    phone.send_text(R"({"type":"ext","ext":"none","data":")" + std::string(40 * MIB, 'a') + R"("})");
    phone.send(rt::Json{{"type", "register-mobile"}});
    if (phone.next_of_skipping("your-id")["type"] != "your-id") {
      state.SkipWithError("no answer after the large message");
      return;
    }
    report(state, memory_after(q.pid(), before, std::chrono::seconds(20)));
  }
}
BENCHMARK(BM_LargePhoneMessageMemory)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::run_benchmarks(argc, argv, [] {
    (void)archive();
    (void)deflated();
  });
}
