/*
 * Claims a virtual output, gives it a mode, waits until the monitor list confirms it, and releases
 * it at the end. An output from `new_display` is released by the `VirtualDisplay` it is moved
 * into, when that object is destroyed. Modes go through `apply_settings`; `apply_with_timeout`
 * then polls `listed` and `probe_ffi::online` until both agree. `watch` prints what `describe`
 * reports over time.
 */
#include "vdisplay/macos_backend/virtual_display.h"

#include <fmt/format.h>

#include <thread>

#include "platform/display.h"
#include "rt/logging.h"

namespace vdisplay::macos_backend::virtual_display {

namespace {
constexpr std::string_view TARGET = "quillmar::vdisplay";

// The monitor's rectangle, or none while it is not listed.
std::optional<platform::Monitor> listed(std::uint64_t id) {
  // A failed query looks the same as an absent monitor, so a polling caller simply looks again.
  auto list = platform::monitors();
  if (!list) {
    return std::nullopt;
  }
  for (const auto& m : *list) {
    if (m.id == id) {
      return m;
    }
  }
  return std::nullopt;
}
}  // namespace

// `display_id` is read from the member `object`, since `obj` has been moved from by then. This
// needs `object` to stay declared before `display_id`, as members are initialised in declaration
// order.
VirtualDisplay::VirtualDisplay(platform::VirtualOutput obj, std::uint32_t w, std::uint32_t h, std::uint32_t max_px)
    : object(std::move(obj)), width(w), height(h), display_id(object.id), max_pixels(max_px) {}

VirtualDisplay::~VirtualDisplay() {
  qlog::info(TARGET, "仮想ディスプレイ (id={}) を外します", display_id);
  // A destructor cannot return the error, so a failed release is only logged.
  if (auto r = platform::vdisplay_release(object); !r) {
    qlog::warn(TARGET, "仮想ディスプレイ (id={}) を外せませんでした: {:#}", display_id, r.error());
  }
}

rt::Result<void> VirtualDisplay::apply_with_timeout(std::uint32_t w, std::uint32_t h, std::uint32_t refresh,
                                                    std::uint64_t timeout_s) {
  if (w > max_pixels || h > max_pixels) {
    return rt::errorf("{}x{} は最大解像度 {} を超えています", w, h, max_pixels);
  }
  if (auto r = apply_settings(object, w, h, refresh, false); !r) {
    return r;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  for (;;) {
    // Success needs both views: `listed` searches the whole list for the size, `online` only the
    // first 16 entries. `width` and `height` change only on success, so after a timeout they still
    // hold the last confirmed mode.
    auto m = listed(display_id);
    const bool is_online = probe_ffi::online(display_id);
    if (m && m->width == w && m->height == h && is_online) {
      width = w;
      height = h;
      return {};
    }
    // Tested after a look at the list, so a timeout of 0 still checks once. The list is read
    // afresh for the message, where 0x0 means the monitor is not listed.
    if (std::chrono::steady_clock::now() >= deadline) {
      auto now = listed(display_id);
      return rt::errorf("仮想ディスプレイが {}x{} に切り替わりませんでした（今は {}x{}、online={}）", w, h,
                        now ? double(now->width) : 0.0, now ? double(now->height) : 0.0, probe_ffi::online(display_id));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

rt::Result<NewDisplay> new_display(std::uint32_t max_pixels, platform::VirtualKind from) {
  auto out = platform::vdisplay_claim(from);
  if (!out) {
    return std::move(out).error();
  }
  if (out->id == 0) {
    return rt::Error("仮想ディスプレイの displayID が 0 です");
  }
  auto limits = platform::vdisplay_limits(*out);
  if (!limits) {
    return std::move(limits).error();
  }
  // A zero limit on either side means there is no room for a mode; `max_pixels` only appears in
  // the message.
  if (limits->max_width == 0 || limits->max_height == 0) {
    return rt::errorf("{} を置く場所が画面にありません（最大 {}）", out->name, max_pixels);
  }
  NewDisplay d;
  // The id is copied before `*out` is moved from.
  d.display_id = out->id;
  d.object = std::move(*out);
  return d;
}

rt::Result<void> apply_settings(const platform::VirtualOutput& object, std::uint32_t w, std::uint32_t h,
                                std::uint32_t refresh, bool hidpi) {
  if (hidpi) {
    return rt::Error("HiDPI モードは macOS 専用です（このプラットフォームにはありません）");
  }
  if (auto r = platform::vdisplay_apply(object, w, h, refresh); !r) {
    return rt::Error(fmt::format("applySettings({}x{}@{}) に失敗しました", w, h, refresh), std::move(r).error());
  }
  return {};
}

std::string short_duration(std::chrono::nanoseconds d) {
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(0, d.count()));
  struct Unit {
    std::uint64_t size;
    const char* name;
  };
  const Unit units[] = {{1'000'000'000, "s"}, {1'000'000, "ms"}, {1'000, "µs"}, {1, "ns"}};
  // Units run from large to small and the last one takes whatever is left, so 0 and negative
  // durations give "0ns".
  for (const auto& u : units) {
    if (ns >= u.size || u.size == 1) {
      std::string text = std::to_string(ns / u.size);
      if (u.size > 1 && ns % u.size != 0) {
        // The remainder is padded with zeros to the unit's digits before trailing zeros are cut:
        // 1,050,000 ns leaves 50000, padded to 050000, which gives "1.05ms" and not "1.5ms".
        std::string frac = fmt::format("{:0{}}", ns % u.size, std::to_string(u.size).size() - 1);
        while (!frac.empty() && frac.back() == '0') {
          frac.pop_back();
        }
        text += "." + frac;
      }
      return text + u.name;
    }
  }
  return "0ns";
}

std::string mode_text(const platform::OutputMode& m) {
  // Every mode of an X output can carry the desktop; pixels equal points.
  return fmt::format("{}x{} px={}x{} @{} gui=1", m.width, m.height, m.width, m.height, m.refresh);
}

namespace {
std::string describe(std::uint64_t id) {
  if (!probe_ffi::online(id)) {
    return "offline";
  }
  auto m = listed(id);
  // The monitor can vanish between the two lookups; the state is then asked for with an empty
  // name.
  platform::VirtualOutput out{id, m ? m->name : std::string()};
  auto st = platform::vdisplay_state(out);
  if (!st) {
    return fmt::format("online state=({})", st.error().chain());
  }
  return fmt::format("online active={} mirror={} bounds=({},{},{},{}) {}", int(st->active), int(st->mirror), st->x,
                     st->y, st->width, st->height, st->mode ? mode_text(*st->mode) : std::string("mode=None"));
}
}  // namespace

void watch(std::uint64_t display_id, std::uint64_t seconds) {
  const auto start = std::chrono::steady_clock::now();
  std::string last;
  bool first = true;
  for (;;) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // Whole seconds are compared, so 0 seconds prints nothing.
    if (static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count()) >= seconds) {
      return;
    }
    std::string now = describe(display_id);
    if (first || now != last) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
      std::fputs(fmt::format("  {:>6}ms {}\n", ms, now).c_str(), stdout);
      std::fflush(stdout);
      last = std::move(now);
      first = false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace vdisplay::macos_backend::virtual_display

namespace vdisplay::macos_backend::probe_ffi {

bool online(std::uint64_t display_id) {
  auto list = platform::monitors();
  if (!list) {
    return false;
  }
  const std::size_t n = std::min<std::size_t>(list->size(), 16);
  for (std::size_t i = 0; i < n; ++i) {
    if ((*list)[i].id == display_id) {
      return true;
    }
  }
  return false;
}

}  // namespace vdisplay::macos_backend::probe_ffi
