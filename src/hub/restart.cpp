// The one way capture restarts: for a phone's screen, a rotation, a new
// frame rate, a display that moved, and a display server that went away and
// came back.

#include <algorithm>
#include <chrono>

#include "hub/hub.h"
#include "hub/protocol/protocol.h"
#include "rt/logging.h"

namespace hub {

namespace {

constexpr std::string_view TARGET = "quillmar::hub";
constexpr auto SETTLE = std::chrono::milliseconds(300);
constexpr std::string_view NO_PHONE = "モバイルが接続されていません";

std::string index_text(const std::optional<std::size_t>& index) {
  return index ? std::to_string(*index) : std::string("none");
}

// What one restart does, decided under both locks from the state as it is.
struct Plan {
  std::optional<DisplaySize> size;      // resize the virtual display first
  std::optional<std::size_t> display;   // where capture is now, or moves to
  std::optional<std::size_t> previous;  // where it was
  bool rotated = false;
  std::uint64_t told = 0;    // screens told before it began: those asking are answered first
  bool follows = false;      // sized to the phones' screen: the display follows them from now on
  bool starts = false;       // the phones' stream begins with it
  bool answer_only = false;  // the display is as asked: nothing restarts
  bool lost = false;         // the display server is gone: capture stays stopped, phones are told
};

// What the plan needs besides the state.
struct Now {
  std::optional<std::size_t> moved;  // where the display is now, for a restart that follows it
  bool capturing = false;
  std::uint32_t current_fps = 0;
  bool webrtc = false;
};

const std::optional<Plan> NOTHING;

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

// The size for the phones' screen.
DisplaySize phone_size(const HubState& st) { return display_size(st.mobile_w, st.mobile_h, st.rotated); }

// What a restart does now, or nothing to do. A rotation, and the display
// server's leaving and coming back, are noted here (in the state).
rt::Result<std::optional<Plan>> plan_restart(const Hub& hub, HubState& st, Resize resize, const Now& now) {
  Plan plan;
  plan.previous = st.capture_display;
  plan.display = st.capture_display;
  switch (resize) {
    case Resize::ToPhone:
      st.follow_due = false;
      if (!take_newest_screen(st)) {
        st.awaiting_stream.clear();  // all who asked have gone
        return NOTHING;
      }
      if (st.awaiting_stream.empty() && !(st.streaming && st.auto_follow)) {
        return NOTHING;  // the display no longer follows the phones
      }
      plan.lost = st.display_lost;  // those asking hear why nothing comes
      plan.follows = true;
      plan.starts = true;
      break;
    case Resize::Rotate:
      if (st.mobile_w == 0 || st.mobile_h == 0) {
        return rt::Error(std::string(NO_PHONE));
      }
      st.rotated = !st.rotated;
      plan.follows = true;
      break;
    case Resize::Again:
      if (!st.capture_display || st.display_lost) {
        return NOTHING;  // nothing is streaming; a display found again gets the rate then
      }
      if (st.auto_follow && st.vd_w >= 1 && st.vd_h >= 1) {
        plan.size = DisplaySize{st.vd_w, st.vd_h};
      }
      break;
    case Resize::Keep:
      if (!st.streaming || !st.auto_follow || st.display_lost || now.moved == st.capture_display) {
        return NOTHING;
      }
      plan.display = now.moved;
      break;
    case Resize::Lost:
      if (st.display_lost) {
        return NOTHING;
      }
      st.display_lost = true;
      if (!st.streaming) {
        return NOTHING;
      }
      plan.lost = true;
      break;
    case Resize::Found:
      if (!st.display_lost) {
        return NOTHING;
      }
      st.display_lost = false;
      if ((!st.streaming || !st.capture_display) && !st.awaiting_stream.empty()) {
        // Phones asked while it was gone, before anything streamed: their
        // stream begins now, as it would have then.
        if (!take_newest_screen(st)) {
          st.awaiting_stream.clear();
          return NOTHING;
        }
        plan.follows = true;
        plan.starts = true;
        break;
      }
      if (!st.streaming || !st.capture_display) {
        return NOTHING;
      }
      // The server that came back has none of the virtual display: it is made
      // again for the phones (or at its last size when none is left).
      if (st.auto_follow && take_newest_screen(st)) {
        plan.follows = true;
      } else if (st.auto_follow && st.vd_asked) {
        plan.size = st.vd_asked;
      }
      break;
  }
  if (plan.follows) {
    plan.size = phone_size(st);
    plan.told = st.screens_told;
  }
  plan.rotated = st.rotated;
  // A phone that asks for the size the display already streams at is only
  // answered: the other phones' streams go on.
  plan.answer_only = resize == Resize::ToPhone && st.streaming && st.auto_follow && st.capture_display &&
                     now.capturing && st.vd_asked == plan.size &&
                     hub.wanted_fps(st.high_fps, st.mobile_hz, now.webrtc) == now.current_fps;
  return std::optional<Plan>(std::move(plan));
}

// The connections that asked before `told`.
std::vector<ClientHandleRef> asking(const HubState& st, std::uint64_t told) {
  std::vector<ClientHandleRef> out;
  for (const auto& a : st.awaiting_stream) {
    if (a.told <= told) {
      out.push_back(a.tx);
    }
  }
  return out;
}

// The same, taken out of the state: they are answered now.
std::vector<ClientHandleRef> take_asking(HubState& st, std::uint64_t told) {
  auto out = asking(st, told);
  std::erase_if(st.awaiting_stream, [&](const HubState::Awaiting& a) { return a.told <= told; });
  return out;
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

void send_all(const std::vector<ClientHandleRef>& to, const rt::Json& msg) {
  auto text = shared_text(msg);
  for (const auto& tx : to) {
    send_text(tx, text);
  }
}

void log_plan(std::string_view reason, Resize resize, const Plan& plan) {
  if (resize == Resize::Lost) {
    qlog::warn(TARGET, "{}: 画面が見つかりません。戻るまで配信を止めて待ちます", reason);
  } else if (resize == Resize::Found) {
    qlog::info(TARGET, "{}: 画面が戻りました。配信を再開します", reason);
  } else if (plan.follows) {
    qlog::debug(TARGET, "{}: {}x{} (rotated={})", reason, plan.size->width, plan.size->height, plan.rotated);
  } else if (resize == Resize::Again) {
    qlog::info(TARGET, "capture: {}（解像度の当て直し: {}）", reason, plan.size.has_value());
  } else {
    qlog::info(TARGET, "{}: VD の番号が変わりました（{} → {}）。注入先とキャプチャを付け替えます", reason,
               index_text(plan.previous), index_text(plan.display));
  }
}

// A phone's "stream-ready": where the display is a mirror the user did not
// ask for (no virtual display can be made here), it says so.
protocol::StreamReady stream_ready_for(bool rotated, bool webrtc, const vdisplay::macos_backend::VDisplayStatus& shown) {
  protocol::StreamReady ready{rotated, "/stream", webrtc, std::nullopt};
  if (!shown.mirror_reason.empty()) {
    ready.mirror = shown.mirror_reason;
  }
  return ready;
}

}  // namespace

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

rt::Task<rt::Result<Restarted>> Hub::restart_capture(std::string reason, Resize resize) {
  auto capture_guard = co_await capture_lock.lock();
  if (quitting.load()) {
    co_return Restarted{};  // capture stops for good, the display is being given back
  }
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
    const auto shown = co_await vd_status();
    auto st = co_await state.lock();
    const auto asking = take_asking(*st, plan.told);
    send_all(asking, stream_ready_for(plan.rotated, now.webrtc, shown).write());
    if (!shown.pointer_reaches) {
      send_all(asking, protocol::PointerReach{false, shown.pointer_block}.write());
    }
    co_return Restarted{plan.display, *plan.size, plan.rotated, false};
  }
  if (plan.lost) {
    co_return co_await stop_for_lost_display(std::move(reason), resize, plan.told);
  }

  log_plan(reason, resize, plan);
  co_await capture.stop_and_wait();

  std::optional<DisplaySize> applied;
  if (resize == Resize::Found && plan.size) {
    co_await remake_vd(*plan.size);
  }
  if (plan.size) {
    auto r = co_await apply_vd(plan.size->width, plan.size->height);
    if (r) {
      applied = DisplaySize{r->first, r->second};
    }
    if (plan.follows) {
      if (!r) {
        // The capture stays stopped; a rotation that could not be made is
        // undone, a display not made again stays lost (tried again later).
        if (resize == Resize::Rotate || resize == Resize::Found) {
          auto st = co_await state.lock();
          if (resize == Resize::Rotate) {
            st->rotated = !st->rotated;
          } else {
            st->display_lost = true;
          }
        }
        co_await broadcast_vd_status();
        auto st = co_await state.lock();
        send_all(take_asking(*st, plan.told), protocol::VdError{r.error().message, std::nullopt, std::nullopt}.write());
        co_return std::move(r).error();
      }
      co_await broadcast_vd_status();
    } else if (!r) {
      qlog::warn(TARGET, "capture: 解像度を当て直せませんでした: {:#}", r.error());
    }
    co_await rt::sleep(SETTLE);
    if (plan.follows) {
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

  vdisplay::macos_backend::VDisplayStatus shown;
  if (plan.display) {
    shown = co_await vd_status();
  }
  std::vector<ClientHandleRef> phones;
  {
    auto st = co_await state.lock();
    st->capture_display = plan.display;
    if (plan.follows) {
      st->vd_w = applied->width;
      st->vd_h = applied->height;
      st->vd_asked = plan.size;
      st->auto_follow = true;
    }
    if (plan.starts) {
      st->streaming = true;
    }
    ++st->change_count;
    phones = answered_first(plan.follows ? take_asking(*st, plan.told) : std::vector<ClientHandleRef>{}, st->clients);
  }
  if (plan.display) {
    auto text = shared_text(stream_ready_for(plan.rotated, now.webrtc, shown).write());
    auto reach = shared_text(protocol::PointerReach{false, shown.pointer_block}.write());
    for (const auto& tx : phones) {
      send_text(tx, text);
      if (!shown.pointer_reaches) {
        send_text(tx, reach);
      }
    }
  }
  Restarted done{plan.display, applied.value_or(DisplaySize{}), plan.rotated, true};
  if (plan.follows || resize == Resize::Found) {
    ext.emit(ext::ExtEvent::stream_started(done.size.width, done.size.height, done.rotated));
  }
  co_return done;
}

rt::Task<void> Hub::remake_vd(DisplaySize size) {
  const std::uint32_t fps = co_await wanted_fps();
  auto made = co_await rt::run_blocking([vd = vd, size, fps]() -> rt::Result<void> {
    std::lock_guard lk(vd->mu);
    if (!vd->vd.virtual_display) {
      return {};  // mirroring: nothing of ours was on the server
    }
    // A server that starts anew names its outputs anew: what we knew of ours
    // no longer points at it.
    vd->vd.release();
    return vd->vd.create(size.width, size.height, fps);
  });
  if (!made) {
    qlog::warn(TARGET, "仮想ディスプレイを作り直せませんでした: {:#}", made.error());
  }
}

rt::Task<rt::Result<Restarted>> Hub::stop_for_lost_display(std::string reason, Resize resize, std::uint64_t told) {
  const protocol::StreamStopped lost{std::string(protocol::StreamStopped::DISPLAY_LOST)};
  if (resize != Resize::Lost) {
    // Capture already waits for the server: only those who asked are told,
    // and they stay asking, to be answered when it comes back.
    auto st = co_await state.lock();
    send_all(asking(*st, told), lost.write());
    co_return Restarted{};
  }
  log_plan(reason, resize, Plan{});
  co_await capture.stop_and_wait();
  {
    auto st = co_await state.lock();
    ++st->change_count;
    send_all(answered_first(take_asking(*st, st->screens_told), st->clients), lost.write());
  }
  ext.emit(ext::ExtEvent::stream_stopped());
  co_return Restarted{std::nullopt, DisplaySize{}, false, true};
}

}  // namespace hub
