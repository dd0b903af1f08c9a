// The hub end to end on a dummy Xorg the benchmark starts, through the
// application's own route table on loopback:
// - a phone's "pointer" message written to "/ws" until another X client sees
//   the pointer at its place (median and p99); the baseline is that X query
//   alone;
// - "/stream" read by one local client while the screen keeps changing: the
//   pictures it receives per second against the pictures capture publishes in
//   the same time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bench/support/pointer_probe.h"
#include "bench/support/run.h"
#include "input/input.h"
#include "media/bed.h"
#include "media/raw_stream.h"
#include "support/xserver.h"

// Last: Xlib's macros clash with the headers above.
#include <X11/Xlib.h>

namespace {

using namespace mediatest;
namespace mb = input::macos_backend;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "hub_bench: %s\n", what);
  std::exit(1);
}

struct World {
  testsupport::XServer server = testsupport::XServer::start(testsupport::XServer::Kind::DummyXorg);
  Bed bed;
  std::uint16_t port = 0;
  std::unique_ptr<Phone> phone;
  input::ScreenRect rect;
  std::size_t display = 0;
  std::optional<benchsupport::PointerProbe> probe;

  World() {
    port = bed.serve();
    if (!bed.make_ready()) {
      fail("set-up did not end ready");
    }
    phone = std::make_unique<Phone>(port);
    phone->send(Json{{"type", "register-mobile"}});
    phone->next_of("your-id");
    phone->send(Json{{"refreshHz", 60}, {"screenH", 1080}, {"screenW", 2400}, {"type", "device-info"}});
    if (phone->next_of("stream-ready").is_null()) {
      fail("no stream-ready");
    }
    auto st = bed.state();
    if (!st.capture_display) {
      fail("nothing captured");
    }
    display = *st.capture_display;
    auto r = mb::rect_for_display(display);
    if (!r) {
      fail("no rectangle for the virtual display");
    }
    rect = *r;
    probe.emplace();
  }
  ~World() {
    phone.reset();
    probe.reset();
  }
};

World& world() {
  static World w;
  return w;
}

Json pointer_message(double x, const char* phase) {
  return Json{{"phase", phase}, {"pointerType", "touch"}, {"pressure", 0.5}, {"type", "pointer"},
              {"x", x},         {"y", 0.5}};
}

void BM_QueryPointerBaseline(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    benchmark::DoNotOptimize(w.probe->pointer());
  }
}
BENCHMARK(BM_QueryPointerBaseline)->Unit(benchmark::kMicrosecond)->Iterations(3000)->Repetitions(3);

// A drag across the virtual display, each sample on a new pixel column; with
// capture running (argument 1, as while a phone watches) or paused behind the
// hub's back (0), to tell what the encoder's load adds.
void BM_PointerFromWsToX(benchmark::State& state) {
  auto& w = world();
  const bool capturing = state.range(0) != 0;
  if (!capturing) {
    w.bed.runtime.block_on(w.bed.capture.stop_and_wait());
  }
  w.phone->send(pointer_message(0.05, "down"));
  int i = 0;
  std::int64_t requeries = 0;
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(state.max_iterations));
  const int span = static_cast<int>(w.rect.width * 8 / 10);
  for (auto _ : state) {
    // Whole pixels: x = k / width lands exactly on column k; each sample moves.
    const int k = static_cast<int>(w.rect.width / 10) + 1 + (i++ % span);
    const double x = static_cast<double>(k) / w.rect.width;
    const int target = w.rect.x + k;
    const auto t0 = std::chrono::steady_clock::now();
    w.phone->send(pointer_message(x, "move"));
    auto again = w.probe->wait_for_column(target, std::chrono::seconds(2));
    if (!again) {
      state.SkipWithError("the pointer never arrived");
      return;
    }
    requeries += *again;
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  w.phone->send(pointer_message(0.5, "up"));
  if (!capturing) {
    w.bed.capture.start(w.bed.runtime.executor(), w.display, 60);
  }
  benchsupport::report_latency(state, std::move(us), requeries);
}
BENCHMARK(BM_PointerFromWsToX)->ArgName("capturing")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond)->Iterations(3000)->Repetitions(3);

// Paints a moving, colour-changing band over the virtual display until told to stop.
void paint_loop(const input::ScreenRect& rect, const std::atomic<bool>& stop) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    return;
  }
  Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  unsigned long n = 0;
  while (!stop.load()) {
    XSetForeground(d, gc, (n * 0x3f1d7bUL) & 0xffffffUL);
    const int band = static_cast<int>(rect.width / 16);
    XFillRectangle(d, root, gc, rect.x + static_cast<int>((n * 37) % (rect.width - band)), rect.y, band, rect.height);
    XSync(d, False);
    ++n;
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  XFreeGC(d, gc);
  XCloseDisplay(d);
}

void BM_MjpegStreamFps(benchmark::State& state) {
  auto& w = world();
  const auto seconds = std::chrono::seconds(state.range(0));
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::thread painter([&] { paint_loop(w.rect, stop); });
    RawStream s(w.port, "/stream?key=" + Bed::current_key());
    std::string first;
    if (s.chunk(first) != RawStream::Got::Chunk || !s.picture()) {
      stop = true;
      painter.join();
      state.SkipWithError("no picture");
      return;
    }
    auto published = w.bed.capture.jpeg_channel().version();
    std::uint64_t received = 0;
    std::uint64_t bytes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - t0 < seconds) {
      auto p = s.picture();
      if (!p) {
        break;
      }
      ++received;
      bytes += p->size();
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    published = w.bed.capture.jpeg_channel().version() - published;
    stop = true;
    painter.join();
    state.SetIterationTime(elapsed);
    state.counters["stream_fps"] = static_cast<double>(received) / elapsed;
    state.counters["published_fps"] = static_cast<double>(published) / elapsed;
    state.counters["ratio"] = published == 0 ? 0.0 : static_cast<double>(received) / static_cast<double>(published);
    state.counters["avg_kB"] = received == 0 ? 0.0 : static_cast<double>(bytes) / received / 1024.0;
  }
}
BENCHMARK(BM_MjpegStreamFps)->Arg(5)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  return benchsupport::run_benchmarks(argc, argv, [] { world(); });
}
