// The panel's desktop actions end to end with the real ferntile, on the test
// desktop (the dummy Xorg with openbox) and a PulseAudio null sink this
// benchmark starts:
// - text: characters per second from the press until a GTK entry holds the
//   whole text, for layout characters, for characters bound to spare keycodes
//   (fewer kinds than free keycodes) and for more kinds than free keycodes;
// - volume: a "slide" until the server announces the sink's change
//   (`pactl subscribe`);
// - foreground: a window activated (the request to the window manager) until
//   its foreground payload.
//
//   build/bench/bench_ferntile_desktop
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>

#include "desktop/panel.h"
#include "pulse_link.h"
#include "base/text.h"
#include "bench/support/stats.h"
#include "rt/text.h"

namespace {

using benchsupport::percentile;
using benchsupport::millis;

using namespace fttest;
using Clock = std::chrono::steady_clock;

std::string repeat(const std::string& unit, std::size_t chars) {
  const std::u32string u = rt::decode_utf8(unit);
  std::u32string out;
  while (out.size() < chars) {
    out += u;
  }
  out.resize(chars);
  return rt::encode_utf8(out);
}

// Argument: 0 layout characters, 1 eight kinds bound to spare keycodes,
// 2 more kinds than the keymap has free keycodes.
void BM_TextIntoGtkEntry(benchmark::State& state) {
  Desktop& d = desktop();
  std::u32string many;
  for (std::size_t i = 0; i < d.free_keycodes() + 40; ++i) {
    many += static_cast<char32_t>(0x4E00 + i);
  }
  const std::string units[] = {"The quick brown fox, 12 jumps! ", "äöü✓€日本語", rt::encode_utf8(many)};
  const std::string text = repeat(units[state.range(0)], 200);
  GtkEntry entry;
  Panel p({{"t", cell(Json{{"kind", "text"}, {"text", text}})}});
  const std::u32string want = rt::decode_utf8(text);
  std::vector<double> rates;
  double wrong = 0;
  for (auto _ : state) {
    entry.clear();
    const auto t0 = Clock::now();
    p.send_press("t");
    std::u32string got;
    if (!Desktop::eventually(
            [&] {
              got = rt::decode_utf8(entry.text());
              return got.size() >= want.size();
            },
            std::chrono::seconds(60))) {
      state.SkipWithError("the text did not arrive");
      return;
    }
    rates.push_back(double(want.size()) / (millis(Clock::now() - t0) / 1000.0));
    for (std::size_t i = 0; i < want.size(); ++i) {
      wrong += got[i] != want[i] ? 1 : 0;
    }
  }
  state.counters["chars_per_s_p50"] = percentile(rates, 0.5);
  state.counters["chars_per_s_min"] = *std::min_element(rates.begin(), rates.end());
  // Characters the entry shows otherwise than sent, in all iterations.
  state.counters["wrong_chars"] = wrong;
  // Every keymap change is work for the window manager; the windows of the
  // next benchmark need it.
  if (!d.window_manager_caught_up(std::chrono::minutes(3))) {
    state.SkipWithError("the window manager did not catch up");
  }
}
BENCHMARK(BM_TextIntoGtkEntry)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2)->Iterations(5)->Unit(benchmark::kMillisecond);

// `pactl subscribe` against a server: the time each sink change is announced.
class SinkChanges {
 public:
  explicit SinkChanges(const std::map<std::string, std::string>& env) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      for (const auto& [k, v] : env) {
        ::setenv(k.c_str(), v.c_str(), 1);
      }
      ::execlp("pactl", "pactl", "subscribe", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~SinkChanges() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  // Waits for the next "change on sink" line (up to `limit`).
  std::optional<Clock::time_point> next(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      for (auto nl = buf_.find('\n'); nl != std::string::npos; nl = buf_.find('\n')) {
        const std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.find("'change' on sink #") != std::string::npos) {
          return Clock::now();
        }
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
        return std::nullopt;
      }
      char chunk[512];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) {
        return std::nullopt;
      }
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string buf_;
};

// A "slide" line until the server announces the sink's new volume (then
// checked with `pactl get-sink-volume`, untimed).
void BM_VolumeSlideUntilSinkChange(benchmark::State& state) {
  Pulse pulse;
  Options o;
  o.env = pulse.env();
  Ferntile ft(o);
  ft.register_with(config_with({{"v", {{"type", "slider"}, {"slide", {{"kind", "volume"}}}}}}));
  ft.wait_for([](const Json& l) { return l.value("type", "") == "ext-send" && l["payload"].value("kind", "") == "volume"; });
  SinkChanges changes(pulse.env());
  (void)changes.next(std::chrono::milliseconds(500));  // the subscription is up
  std::vector<double> slide_ms;
  int n = 0;
  for (auto _ : state) {
    const bool high = (n++ % 2) == 0;
    const auto t0 = Clock::now();
    ft.from_phone("m1", Json{{"kind", "slide"}, {"profile", "p"}, {"page", "g"}, {"cell", "v"}, {"value", high ? 0.6 : 0.3}});
    auto at = changes.next(std::chrono::seconds(5));
    if (!at) {
      state.SkipWithError("the volume never changed");
      return;
    }
    slide_ms.push_back(millis(*at - t0));
    state.PauseTiming();
    if (pactl(pulse.env(), "get-sink-volume vsink").find(high ? "60%" : "30%") == std::string::npos) {
      state.SkipWithError("the sink has another volume");
      return;
    }
    state.ResumeTiming();
  }
  state.counters["slide_p50_ms"] = percentile(slide_ms, 0.5);
  state.counters["slide_p95_ms"] = percentile(slide_ms, 0.95);
}
BENCHMARK(BM_VolumeSlideUntilSinkChange)->Iterations(50)->Unit(benchmark::kMillisecond);

// Asks the window manager to activate `window`, as a pager does.
void activate(Display* d, unsigned long window) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 2;
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XSync(d, False);
}

void BM_ActivatedWindowUntilForeground(benchmark::State& state) {
  Desktop& d = desktop();
  AppWindow one("AppOne");
  AppWindow two("AppTwo");
  Panel p(Json::object());
  p.ft.wait_for([](const Json& l) { return l.value("type", "") == "ext-send" && l["payload"].value("app", "") == "apptwo"; });
  Display* dpy = XOpenDisplay(d.display().c_str());
  std::vector<double> ms;
  int n = 0;
  for (auto _ : state) {
    const bool first = (n++ % 2) == 0;
    const std::string want = first ? "appone" : "apptwo";
    const auto t0 = Clock::now();
    activate(dpy, std::stoul((first ? one : two).id(), nullptr, 16));
    auto got = p.ft.find(
        [&](const Json& l) { return l.value("type", "") == "ext-send" && l["payload"].value("app", "") == want; },
        std::chrono::seconds(5));
    if (!got) {
      state.SkipWithError("no foreground payload");
      return;
    }
    ms.push_back(millis(Clock::now() - t0));
  }
  XCloseDisplay(dpy);
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p95_ms"] = percentile(ms, 0.95);
}
BENCHMARK(BM_ActivatedWindowUntilForeground)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
