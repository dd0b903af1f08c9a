// The "vdisplay-diag" and "vdisplay-probe" sub-modes: what the platform offers
// for a virtual display, printed on standard output.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/display.h"
#include "platform/vdisplay.h"
#include "vdisplay/macos_backend/vdisplay.h"
#include "vdisplay/macos_backend/virtual_display.h"

namespace vdisplay::macos_backend {

namespace {

// Flushes each piece, so the text is visible before a later call that waits or fails.
void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

using Clock = std::chrono::steady_clock;

std::string since(Clock::time_point t) { return virtual_display::short_duration(Clock::now() - t); }

}  // namespace

void diag_dump() {
  out(fmt::format("-- X11: virtual display available={} --\n", platform::vdisplay_supported()));
  out("platform::monitors (XRRGetMonitors):\n");
  auto list = platform::monitors();
  if (!list) {
    out(fmt::format("  platform::monitors (XRRGetMonitors) failed: {:#}\n", list.error()));
    return;
  }
  // The number in brackets is the position in this list, the same kind of index VDisplay keeps as
  // display_index; the id is what it searches by.
  for (std::size_t i = 0; i < list->size(); ++i) {
    const auto& m = (*list)[i];
    out(fmt::format("  [{}] id={} {} {}x{} primary={}\n", i, m.id, m.name, m.width, m.height, m.primary));
  }
}

// Runs one pass per hidpi value, each on a new display that takes all the modes in turn and is
// then released. A failed creation skips to the next pass, while a refused mode is printed and the
// next one still tried.
void probe() {
  using namespace virtual_display;
  // 1920x1080 stands first and last, so a pass also covers going back to an earlier size.
  const std::pair<std::uint32_t, std::uint32_t> modes[] = {{1920, 1080}, {2556, 1179}, {1179, 2556},
                                                           {1280, 720},  {844, 390},   {1920, 1080}};
  for (int hidpi = 0; hidpi <= 1; ++hidpi) {
    out(fmt::format("=== hiDPI={} ===\n", hidpi));
    auto start = Clock::now();
    // 4096 is above the longest side in the table, 2556.
    auto made = new_display(4096);
    if (!made) {
      out(fmt::format("create failed: {:#}\n", made.error()));
      continue;
    }
    // The wait after the release still needs the id.
    const auto id = made->display_id;
    out(fmt::format("created id={} ({})\n", id, since(start)));
    watch(id, 3);
    for (auto [w, h] : modes) {
      out(fmt::format("--- applySettings {}x{} ---\n", w, h));
      auto t = Clock::now();
      if (auto r = apply_settings(made->object, w, h, 60, hidpi == 1); r) {
        out(fmt::format("applySettings ok ({})\n", since(t)));
      } else {
        out(fmt::format("applySettings failed: {:#}\n", r.error()));
      }
      // Runs after a refusal too, so the modes listed next also show what a failed change left
      // behind.
      watch(id, 10);
      auto list = platform::vdisplay_modes(made->object);
      // A failed query and an empty list print the same line.
      if (!list || list->empty()) {
        out("  modes: None\n");
      } else {
        std::string all;
        for (const auto& m : *list) {
          all += (all.empty() ? "" : " | ") + mode_text(m);
        }
        out(fmt::format("  modes({}): {}\n", list->size(), all));
      }
    }
    // Taken before the release, so both the ten-second limit and the printed time include that
    // call.
    auto t = Clock::now();
    if (auto r = platform::vdisplay_release(made->object); !r) {
      out(fmt::format("release failed: {:#}\n", r.error()));
    }
    // The display may stay online after the release call returns, so it is polled every 100 ms; a
    // failed release is waited on as well.
    while (probe_ffi::online(id) && Clock::now() - t < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Asks once more, so a wait that ran out shows online=true.
    out(fmt::format("released: online={} after {}\n", probe_ffi::online(id), since(t)));
  }
}

}  // namespace vdisplay::macos_backend
