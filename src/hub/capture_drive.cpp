// Choosing the streaming frame rate, sizing the virtual display and
// restarting capture on it.

#include <algorithm>
#include <chrono>

#include "hub/hub.h"
#include "hub/protocol/protocol.h"
#include "rt/logging.h"
#include "settings/settings.h"

namespace hub {

namespace {
constexpr std::string_view TARGET = "quillmar::hub";
constexpr std::uint32_t HIGH_FPS = 120;
constexpr double FAST_PHONE_HZ = 90.0;
constexpr std::uint32_t FALLBACK_FPS = 60;
constexpr auto SETTLE = std::chrono::milliseconds(300);
constexpr std::string_view NO_PHONE = "モバイルが接続されていません";
}  // namespace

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

std::uint32_t Hub::wanted_fps(bool high_fps, double phone_hz, bool webrtc) const {
  if (high_fps && (phone_hz <= 0.0 || phone_hz >= FAST_PHONE_HZ) && webrtc) {
    return std::max(base_fps, HIGH_FPS);
  }
  return base_fps;
}

rt::Result<AppliedSize> applied_size(vdisplay::macos_backend::VDisplay& vd, std::int32_t width, std::int32_t height,
                                     std::uint32_t fps) {
  auto r = vd.apply_resolution(width, height, fps);
  if (!r) {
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
    std::unique_lock lk(vd->mu, std::try_to_lock);
    if (!lk.owns_lock()) {
      return DisplayLookup{true, std::nullopt};
    }
    return DisplayLookup{false, vd->vd.current_display_index()};
  });
}

const PhoneScreen* newest_screen(const std::map<std::string, PhoneScreen>& screens) {
  const PhoneScreen* newest = nullptr;
  for (const auto& [id, screen] : screens) {
    if (newest == nullptr || screen.told > newest->told) {
      newest = &screen;
    }
  }
  return newest;
}

DisplaySize display_size(std::int32_t phone_w, std::int32_t phone_h, bool rotated) {
  const std::int32_t long_side = std::max(phone_w, phone_h);
  const std::int32_t short_side = std::min(phone_w, phone_h);
  return rotated ? DisplaySize{short_side, long_side} : DisplaySize{long_side, short_side};
}

namespace {

std::string index_text(const std::optional<std::size_t>& index) {
  return index ? std::to_string(*index) : std::string("none");
}

// What one restart does, decided under both locks from the state as it is.
struct Plan {
  std::optional<DisplaySize> size;         // resize the virtual display first
  std::optional<std::size_t> display;      // where capture is now, or moves to
  std::optional<std::size_t> previous;     // where it was
  bool rotated = false;
  std::uint64_t told = 0;                  // screens told before it began: those asking are answered first
  bool answer_only = false;                // the display is as asked: nothing restarts
};

// What the plan needs besides the state.
struct Now {
  std::optional<std::size_t> moved;  // where the display is now, for a restart that follows it
  bool capturing = false;
  std::uint32_t current_fps = 0;
  bool webrtc = false;
};

bool to_phone(Resize r) { return r == Resize::ToPhone || r == Resize::Rotate; }

// The newest phone's screen becomes the phone's; false when no phone told one.
bool take_newest_screen(HubState& st) {
  const PhoneScreen* newest = newest_screen(st.screens);
  if (newest == nullptr) {
    return false;
  }
  st.mobile_w = newest->width;
  st.mobile_h = newest->height;
  st.mobile_hz = newest->hz;
  return true;
}

// What a restart does now, or nothing to do. A rotation is made here (in the state).
rt::Result<std::optional<Plan>> plan_restart(const Hub& hub, HubState& st, Resize resize, const Now& now) {
  Plan plan;
  const std::optional<std::size_t> moved = now.moved;
  switch (resize) {
    case Resize::ToPhone:
      st.follow_due = false;
      if (!take_newest_screen(st)) {
        st.awaiting_stream.clear();  // all who asked have gone
        return std::optional<Plan>();
      }
      if (st.awaiting_stream.empty() && !(st.streaming && st.auto_follow)) {
        return std::optional<Plan>();  // the display no longer follows the phones
      }
      break;
    case Resize::Rotate:
      if (st.mobile_w == 0 || st.mobile_h == 0) {
        return rt::Error(std::string(NO_PHONE));
      }
      st.rotated = !st.rotated;
      break;
    case Resize::Again:
      if (!st.capture_display) {
        return std::optional<Plan>();  // nothing was streaming
      }
      if (st.auto_follow && st.vd_w >= 1 && st.vd_h >= 1) {
        plan.size = DisplaySize{st.vd_w, st.vd_h};
      }
      break;
    case Resize::Keep:
      if (!st.streaming || !st.auto_follow || moved == st.capture_display) {
        return std::optional<Plan>();
      }
      break;
  }
  if (to_phone(resize)) {
    plan.size = display_size(st.mobile_w, st.mobile_h, st.rotated);
    plan.told = st.screens_told;
  }
  plan.previous = st.capture_display;
  plan.display = resize == Resize::Keep ? moved : st.capture_display;
  plan.rotated = st.rotated;
  // A phone that asks for the size the display already streams at is only
  // answered: the other phones' streams go on.
  plan.answer_only = resize == Resize::ToPhone && st.streaming && st.auto_follow && st.capture_display &&
                     now.capturing && st.vd_asked == plan.size &&
                     hub.wanted_fps(st.high_fps, st.mobile_hz, now.webrtc) == now.current_fps;
  return std::optional<Plan>(std::move(plan));
}

// The connections that asked before `told` (taken out of the state).
std::vector<ClientHandleRef> take_asking(HubState& st, std::uint64_t told) {
  std::vector<ClientHandleRef> asking;
  std::erase_if(st.awaiting_stream, [&](const HubState::Awaiting& a) {
    if (a.told > told) {
      return false;
    }
    asking.push_back(a.tx);
    return true;
  });
  return asking;
}

// Those who asked first, then every other phone.
std::vector<ClientHandleRef> answered_first(std::vector<ClientHandleRef> asked,
                                            const std::map<std::string, ClientHandle>& phones) {
  for (const auto& entry : phones) {
    const ClientHandle& tx = entry.second;
    if (std::none_of(asked.begin(), asked.end(), [&](const ClientHandleRef& a) { return a.same_channel(tx); })) {
      asked.push_back(tx);
    }
  }
  return asked;
}

}  // namespace

rt::Task<rt::Result<Restarted>> Hub::restart_capture(std::string reason, Resize resize) {
  auto capture_guard = co_await capture_lock.lock();
  // Where the display moved to, asked before the state is read; a display
  // that is being changed right now is looked at again at the next tick.
  Now now;
  if (resize == Resize::Keep) {
    auto moved = co_await lookup_display();
    if (moved.busy) {
      co_return Restarted{};
    }
    now.moved = moved.index;
  }
  now.webrtc = co_await webrtc_available();
  now.capturing = capture.is_running();
  now.current_fps = current_fps.load(std::memory_order_relaxed);
  Plan plan;
  {
    auto st = co_await state.lock();
    auto decided = plan_restart(*this, *st, resize, now);
    if (!decided) {
      co_return std::move(decided).error();
    }
    if (!*decided) {
      co_return Restarted{};
    }
    plan = std::move(**decided);
  }
  if (plan.answer_only) {
    auto text = shared_text(protocol::StreamReady{plan.rotated, "/stream", now.webrtc}.write());
    auto st = co_await state.lock();
    for (const auto& tx : take_asking(*st, plan.told)) {
      send_text(tx, text);
    }
    co_return Restarted{plan.display, *plan.size, plan.rotated, false};
  }

  if (to_phone(resize)) {
    qlog::debug(TARGET, "{}: {}x{} (rotated={})", reason, plan.size->width, plan.size->height, plan.rotated);
  } else if (resize == Resize::Again) {
    qlog::info(TARGET, "capture: {}（解像度の当て直し: {}）", reason, plan.size.has_value());
  } else {
    qlog::info(TARGET, "{}: VD の番号が変わりました（{} → {}）。注入先とキャプチャを付け替えます", reason,
               index_text(plan.previous), index_text(plan.display));
  }
  co_await capture.stop_and_wait();

  std::optional<DisplaySize> applied;
  if (plan.size) {
    auto r = co_await apply_vd(plan.size->width, plan.size->height);
    if (r) {
      applied = DisplaySize{r->first, r->second};
    }
    if (to_phone(resize)) {
      if (!r) {
        // The capture stays stopped; a rotation that could not be made is undone.
        if (resize == Resize::Rotate) {
          auto st = co_await state.lock();
          st->rotated = !st->rotated;
        }
        co_await broadcast_vd_status();
        auto text = shared_text(protocol::VdError{r.error().message, std::nullopt, std::nullopt}.write());
        auto st = co_await state.lock();
        for (const auto& tx : take_asking(*st, plan.told)) {
          send_text(tx, text);
        }
        co_return std::move(r).error();
      }
      co_await broadcast_vd_status();
    } else if (!r) {
      qlog::warn(TARGET, "capture: 解像度を当て直せませんでした: {:#}", r.error());
    }
    co_await rt::sleep(SETTLE);
    if (to_phone(resize)) {
      plan.display = co_await find_capture_index();
    } else if (auto found = co_await lookup_display(); !found.busy && found.index) {
      plan.display = found.index;
    }
  }
  if (plan.display) {
    // A capture the API started meanwhile gives way to this one.
    capture.stop();
    capture.start(ex, *plan.display, current_fps.load(std::memory_order_relaxed));
  }

  const bool webrtc = now.webrtc;
  const bool reaches = plan.display ? (co_await vd_status()).pointer_reaches : true;
  std::vector<ClientHandleRef> phones;
  {
    auto st = co_await state.lock();
    st->capture_display = plan.display;
    if (to_phone(resize)) {
      st->vd_w = applied->width;
      st->vd_h = applied->height;
      st->vd_asked = plan.size;
      st->auto_follow = true;
    }
    if (resize == Resize::ToPhone) {
      st->streaming = true;
    }
    ++st->change_count;
    phones = answered_first(to_phone(resize) ? take_asking(*st, plan.told) : std::vector<ClientHandleRef>{},
                            st->clients);
  }
  if (plan.display) {
    auto text = shared_text(protocol::StreamReady{plan.rotated, "/stream", webrtc}.write());
    auto reach = shared_text(protocol::PointerReach{false}.write());
    for (const auto& tx : phones) {
      send_text(tx, text);
      if (!reaches) {
        send_text(tx, reach);
      }
    }
  }
  Restarted done{plan.display, applied.value_or(DisplaySize{}), plan.rotated, true};
  if (to_phone(resize)) {
    ext.emit(ext::ExtEvent::stream_started(done.size.width, done.size.height, done.rotated));
  }
  co_return done;
}

rt::Task<void> Hub::reapply_capture(std::string reason) { (void)co_await restart_capture(std::move(reason), Resize::Again); }

rt::Task<rt::Json> Hub::set_high_fps(bool on) {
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
    reapply = changed && st->streaming && st->auto_follow;
  }
  if (reapply) {
    std::uint32_t fps = co_await wanted_fps();
    if (fps != current_fps.load(std::memory_order_relaxed)) {
      co_await reapply_capture(on ? "高フレームレートにします" : "高フレームレートをやめます");
    }
  }
  co_return rt::Json{{"fps", current_fps.load(std::memory_order_relaxed)}, {"highFps", on}, {"ok", true}};
}

}  // namespace hub
