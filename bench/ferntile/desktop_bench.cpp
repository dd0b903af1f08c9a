// The panel's desktop actions end to end with the real ferntile, on the test
// desktop (the dummy Xorg with openbox) and a PulseAudio null sink this
// benchmark starts:
// - text: characters per second from the press until a GTK entry holds the
//   whole text, for layout characters, for characters bound to spare keycodes
//   (fewer kinds than free keycodes) and for more kinds than free keycodes;
// - volume: a "slide" until `pactl get-sink-volume` reads the value, beside
//   one `pactl get-sink-volume` (the polling step of that measurement);
// - foreground: a window activated (the request to the window manager) until
//   its foreground payload.
//
//   build/bench/bench_ferntile_desktop
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "desktop/panel.h"
#include "pulse_link.h"
#include "text.h"
#include "bench/support/stats.h"

namespace {

using benchsupport::percentile;
using benchsupport::millis;

using namespace fttest;
using Clock = std::chrono::steady_clock;

std::string repeat(const std::string& unit, std::size_t chars) {
  const std::u32string u = ferntile::decode_utf8(unit);
  std::u32string out;
  while (out.size() < chars) {
    out += u;
  }
  out.resize(chars);
  return ferntile::encode_utf8(out);
}

// Argument: 0 layout characters, 1 eight kinds bound to spare keycodes,
// 2 more kinds than the keymap has free keycodes.
void BM_TextIntoGtkEntry(benchmark::State& state) {
  Desktop& d = desktop();
  std::u32string many;
  for (std::size_t i = 0; i < d.free_keycodes() + 40; ++i) {
    many += static_cast<char32_t>(0x4E00 + i);
  }
  const std::string units[] = {"The quick brown fox, 12 jumps! ", "äöü✓€日本語", ferntile::encode_utf8(many)};
  const std::string text = repeat(units[state.range(0)], 200);
  GtkEntry entry;
  Panel p({{"t", cell(Json{{"kind", "text"}, {"text", text}})}});
  const std::u32string want = ferntile::decode_utf8(text);
  std::vector<double> rates;
  double wrong = 0;
  for (auto _ : state) {
    entry.clear();
    const auto t0 = Clock::now();
    p.send_press("t");
    std::u32string got;
    if (!Desktop::eventually(
            [&] {
              got = ferntile::decode_utf8(entry.text());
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
}
BENCHMARK(BM_TextIntoGtkEntry)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_VolumeSlideUntilPactl(benchmark::State& state) {
  Pulse pulse;
  Options o;
  o.env = pulse.env();
  Ferntile ft(o);
  ft.register_with(config_with({{"v", {{"type", "slider"}, {"slide", {{"kind", "volume"}}}}}}));
  std::vector<double> slide_ms;
  std::vector<double> pactl_ms;
  int n = 0;
  for (auto _ : state) {
    const bool high = (n++ % 2) == 0;
    const std::string want = high ? "60%" : "30%";
    const auto t0 = Clock::now();
    ft.from_phone("m1", Json{{"kind", "slide"}, {"profile", "p"}, {"page", "g"}, {"cell", "v"}, {"value", high ? 0.6 : 0.3}});
    for (;;) {
      const auto r0 = Clock::now();
      const std::string out = pactl(pulse.env(), "get-sink-volume vsink");
      pactl_ms.push_back(millis(Clock::now() - r0));
      if (out.find(want) != std::string::npos) {
        break;
      }
      if (Clock::now() - t0 > std::chrono::seconds(5)) {
        state.SkipWithError("the volume never changed");
        return;
      }
    }
    slide_ms.push_back(millis(Clock::now() - t0));
  }
  state.counters["slide_p50_ms"] = percentile(slide_ms, 0.5);
  state.counters["slide_p95_ms"] = percentile(slide_ms, 0.95);
  state.counters["pactl_p50_ms"] = percentile(pactl_ms, 0.5);
}
BENCHMARK(BM_VolumeSlideUntilPactl)->Iterations(50)->Unit(benchmark::kMillisecond);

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
