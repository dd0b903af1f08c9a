// Choosing the streaming frame rate and sizing the virtual display (the
// restart itself is restart.cpp), and the high-frame-rate switch.

#include <algorithm>

#include "hub/hub.h"
#include "rt/logging.h"
#include "settings/settings.h"

namespace hub {

namespace {
constexpr std::string_view TARGET = "quillmar::hub";
constexpr std::uint32_t HIGH_FPS = 120;
constexpr double FAST_PHONE_HZ = 90.0;
constexpr std::uint32_t FALLBACK_FPS = 60;
}  // namespace

// Both values are copied under one lock, which is released before the WebRTC question is awaited;
// that is asked only when the switch is on.
rt::Task<std::uint32_t> Hub::wanted_fps() {
  bool high = false;
  double hz = 0.0;
  {
    auto st = co_await state.lock();
    high = st->high_fps;
    hz = st->mobile_hz;
  }
  co_return wanted_fps(high, hz, high && co_await webrtc_available());
}

// A rate of 0 means the phone gave none and counts as fast. With a base of 60, the switch on and
// WebRTC available, a 120 Hz phone gets 120 and a 60 Hz one stays at 60; a base above 120 is kept.
std::uint32_t Hub::wanted_fps(bool high_fps, double phone_hz, bool webrtc) const {
  if (high_fps && (phone_hz <= 0.0 || phone_hz >= FAST_PHONE_HZ) && webrtc) {
    return std::max(base_fps, HIGH_FPS);
  }
  return base_fps;
}

// The caller holds the display's mutex. The size returned is the one the display reports
// afterwards, which the caller must use instead of the one it asked for.
rt::Result<AppliedSize> applied_size(vdisplay::macos_backend::VDisplay& vd, std::int32_t width, std::int32_t height,
                                     std::uint32_t fps) {
  auto r = vd.apply_resolution(width, height, fps);
  if (!r) {
    // The refused rate was already the fallback, so a second try would only repeat it.
    if (fps == FALLBACK_FPS) {
      return std::move(r).error();
    }
    qlog::warn(TARGET, "VD を {}Hz にできないので 60Hz にします: {:#}", fps, r.error());
    auto again = vd.apply_resolution(width, height, FALLBACK_FPS);
    if (!again) {
      return std::move(again).error();
    }
    fps = FALLBACK_FPS;
  }
  auto status = vd.status();
  return AppliedSize{status.width, status.height, fps};
}

rt::Task<rt::Result<std::pair<std::int32_t, std::int32_t>>> Hub::apply_vd(std::int32_t width, std::int32_t height) {
  std::uint32_t fps = co_await wanted_fps();
  auto r = co_await rt::run_blocking([vd = vd, width, height, fps] {
    std::lock_guard lk(vd->mu);
    return applied_size(vd->vd, width, height, fps);
  });
  if (!r) {
    co_return std::move(r).error();
  }
  if (r->fps != current_fps.load(std::memory_order_relaxed)) {
    qlog::info(TARGET, "capture: 配信の fps を {} にします", r->fps);
  }
  // The rate really applied, 60 after a fallback, not the one wanted. A failed resize returns
  // earlier and leaves the old value.
  current_fps.store(r->fps, std::memory_order_relaxed);
  co_return std::pair{r->width, r->height};
}

rt::Task<std::size_t> Hub::find_capture_index() {
  co_return co_await rt::run_blocking([vd = vd] {
    std::lock_guard lk(vd->mu);
    return vd->vd.find_display_index();
  });
}

rt::Task<DisplayLookup> Hub::lookup_display() {
  co_return co_await rt::run_blocking([vd = vd] {
    // Never waits for the mutex: while a resize holds it, the answer is "busy" (true) with no
    // index.
    std::unique_lock lk(vd->mu, std::try_to_lock);
    if (!lk.owns_lock()) {
      return DisplayLookup{true, std::nullopt};
    }
    return DisplayLookup{false, vd->vd.current_display_index()};
  });
}

rt::Task<void> Hub::reapply_capture(std::string reason) { (void)co_await restart_capture(std::move(reason), Resize::Again); }

rt::Task<rt::Json> Hub::set_high_fps(bool on) {
  // Held to the end, so two switches at once cannot leave the file and the state with different
  // values.
  auto guard = co_await switch_lock.lock();
  auto saved = co_await rt::run_blocking(
      [on] { return settings::Settings::update([on](settings::Settings& s) { s.high_fps = on; }); });
  bool reapply = false;
  {
    auto st = co_await state.lock();
    if (!saved) {
      // The switch stays as the file has it.
      co_return rt::Json{{"error", saved.error().chain()},
                         {"fps", current_fps.load(std::memory_order_relaxed)},
                         {"highFps", st->high_fps},
                         {"ok", false}};
    }
    bool changed = st->high_fps != on;
    st->high_fps = on;
    // A capture started by hand has `auto_follow` off and is not restarted here.
    reapply = changed && st->streaming && st->auto_follow;
  }
  if (reapply) {
    std::uint32_t fps = co_await wanted_fps();
    // A phone known to be slow keeps the base rate either way, so its stream is not interrupted
    // for nothing.
    if (fps != current_fps.load(std::memory_order_relaxed)) {
      co_await reapply_capture(on ? "高フレームレートにします" : "高フレームレートをやめます");
    }
  }
  // `ok` says the setting was stored; `fps` is the rate in use, which may still be 60 with the
  // switch on.
  co_return rt::Json{{"fps", current_fps.load(std::memory_order_relaxed)}, {"highFps", on}, {"ok", true}};
}

}  // namespace hub
