// What the hub does with one message a page sent on "/ws".

#include <algorithm>
#include <chrono>
#include <cmath>

#include "hub/hub.h"
#include "rt/logging.h"
#include "rt/numeric.h"
#include "rtc/rtc.h"

namespace hub {

namespace {
constexpr std::string_view TARGET = "quillmar::hub";
constexpr auto SETTLE = std::chrono::milliseconds(300);
constexpr std::string_view NO_WEBRTC = "WebRTC は使えません";

std::int32_t screen_side(const rt::Json& msg, const char* key) {
  auto v = rt::number_member(msg, key);
  return v ? rt::saturating_cast<std::int32_t>(*v) : 0;
}
}  // namespace

rt::Task<void> Hub::dispatch(Conn& conn, rt::Json msg, std::size_t bytes) {
  const std::string* type = rt::text_member(msg, "type");
  if (type == nullptr) {
    co_return;
  }
  if (*type == "register-host") {
    // Only this machine's own window may become the desktop page.
    if (conn.loopback) {
      co_await register_host(conn);
    }
  } else if (*type == "register-mobile") {
    co_await register_mobile(conn);
  } else if (*type == "device-info") {
    co_await device_info(conn, msg);
  } else if (*type == "webrtc-offer") {
    co_await webrtc_offer(conn, msg);
  } else if (*type == "ext") {
    std::optional<std::string> from;
    if (conn.role == Role::Mobile && conn.phone_id) {
      from = conn.phone_id;
    } else if (conn.role != Role::Host) {
      co_return;
    }
    // Written into the extension's line as a whole: a large one off the io threads.
    co_await rt::run_sized(bytes, [this, from = std::move(from), msg = std::move(msg)] { ext.forward_message(from, msg); });
  } else if (*type == "pointer") {
    co_await handle_pointer(std::move(msg), conn.phone_id.value_or(""));
  }
}

rt::Task<void> Hub::undo_registration(Conn& conn) {
  if (conn.role == Role::None) {
    co_return;
  }
  co_await on_disconnect(conn);
  conn.role = Role::None;
  conn.phone_id.reset();
}

rt::Task<void> Hub::register_host(Conn& conn) {
  // A connection registers as one thing at a time: undo an earlier role.
  co_await undo_registration(conn);
  conn.role = Role::Host;
  ClientHandle clone = conn.tx;
  auto st = co_await state.lock();
  auto status = co_await vd_status();
  send(conn.tx, vd_status_message(status));
  for (const auto& [id, tx] : st->clients) {
    send(conn.tx, rt::Json{{"id", id}, {"type", "mobile-joined"}});
  }
  st->desktop = std::move(clone);
}

rt::Task<void> Hub::register_mobile(Conn& conn) {
  co_await undo_registration(conn);
  std::string id = random_id();
  conn.phone_id = id;
  conn.role = Role::Mobile;
  ClientHandle clone = conn.tx;
  std::optional<std::string> panel;
  {
    auto st = co_await state.lock();
    if (st->desktop) {
      send(*st->desktop, rt::Json{{"id", id}, {"type", "mobile-joined"}});
    }
    st->clients.insert_or_assign(id, std::move(clone));
    // Queued under the lock: the reports that wake for this phone send under
    // it too, so the phone hears its id before anything else.
    send(conn.tx, rt::Json{{"id", id}, {"type", "your-id"}});
    phone_count.send(st->clients.size());
    ++st->change_count;
    panel = st->panel_view;
  }
  send(conn.tx, rt::Json{{"ext", panel ? rt::Json(*panel) : rt::Json(nullptr)}, {"type", "panel-view"}});
  ext.emit(ext::ExtEvent::mobile_joined(id));
}

rt::Task<void> Hub::device_info(Conn& conn, const rt::Json& msg) {
  if (auto reason = setup->unavailable_reason()) {
    (*reason)["type"] = "vd-error";
    send(conn.tx, *reason);
    co_return;
  }
  // What the phone says is kept to what a display can be: at least a pixel,
  // and a refresh rate of 1-240 when it gives one. A rate of 0 (or none, or
  // one below 0) means the phone did not say, which the frame-rate choice
  // reads as "may be fast".
  std::int32_t w = rt::at_least_one(screen_side(msg, "screenW"));
  std::int32_t h = rt::at_least_one(screen_side(msg, "screenH"));
  double hz = rt::number_member(msg, "refreshHz").value_or(0.0);
  hz = std::isnan(hz) || hz <= 0.0 ? 0.0 : std::clamp(hz, double(rt::MIN_FPS), double(rt::MAX_FPS));

  // Waits until any operation on the virtual display in progress has finished.
  co_await rt::run_blocking([vd = vd] { std::lock_guard lk(vd->mu); });

  auto capture_guard = co_await capture_lock.lock();
  bool rotated = false;
  {
    auto st = co_await state.lock();
    st->mobile_hz = hz;
    st->mobile_w = w;
    st->mobile_h = h;
    rotated = st->rotated;
  }
  std::int32_t long_side = std::max(w, h);
  std::int32_t short_side = std::min(w, h);
  std::int32_t width = rotated ? short_side : long_side;
  std::int32_t height = rotated ? long_side : short_side;
  qlog::debug(TARGET, "device-info: {}x{} (rotated={})", width, height, rotated);

  co_await capture.stop_and_wait();
  auto applied = co_await apply_vd(width, height);
  co_await broadcast_vd_status();
  if (!applied) {
    send(conn.tx, rt::Json{{"error", applied.error().message}, {"type", "vd-error"}});
    co_return;
  }
  co_await rt::sleep(SETTLE);
  std::size_t display = co_await find_capture_index();
  capture.stop();
  capture.start(ex, display, current_fps.load(std::memory_order_relaxed));

  bool webrtc = co_await webrtc_available();
  auto [aw, ah] = *applied;
  {
    auto st = co_await state.lock();
    auto text = std::make_shared<const std::string>(rt::dump(stream_ready(rotated, webrtc)));
    st->streaming = true;
    st->vd_w = aw;
    st->vd_h = ah;
    st->capture_display = display;
    st->auto_follow = true;
    ++st->change_count;
    send_text(conn.tx, text);
    for (const auto& [id, tx] : st->clients) {
      if (!tx.same_channel(conn.tx)) {
        send_text(tx, text);
      }
    }
  }
  ext.emit(ext::ExtEvent::stream_started(aw, ah, rotated));
}

rt::Task<void> Hub::webrtc_offer(Conn& conn, const rt::Json& msg) {
  if (conn.role != Role::Mobile || !conn.phone_id) {
    co_return;
  }
  const std::string* sdp = rt::text_member(msg, "sdp");
  if (sdp == nullptr) {
    co_return;
  }
  if (!rtc || !co_await webrtc_available()) {
    send(conn.tx, rt::Json{{"error", NO_WEBRTC}, {"type", "webrtc-error"}});
    co_return;
  }
  auto [dc_tx, dc_rx] = rt::unbounded<rt::Json>();
  rt::spawn(ex, data_channel_task(std::move(dc_rx), weak_from_this(), *conn.phone_id), "hub data channel");
  rt::spawn(ex, answer_task(*conn.phone_id, *sdp, rtc, std::move(dc_tx), conn.tx), "hub webrtc answer");
}

rt::Task<void> answer_task(std::string phone_id, std::string sdp, std::shared_ptr<rtc::Rtc> rtc,
                           rt::Sender<rt::Json> data_channel, ClientHandle reply_to) {
  auto answer = co_await rtc->answer(phone_id, std::move(sdp), std::move(data_channel));
  if (answer) {
    send(reply_to, rt::Json{{"sdp", *answer}, {"type", "webrtc-answer"}});
  } else {
    qlog::warn(TARGET, "rtc[{}]: answer を作れません: {:#}", phone_id, answer.error());
    send(reply_to, rt::Json{{"error", answer.error().message}, {"type", "webrtc-error"}});
  }
}

rt::Task<void> data_channel_task(rt::Receiver<rt::Json> messages, std::weak_ptr<Hub> weak, std::string phone_id) {
  for (;;) {
    auto v = co_await messages.recv();
    if (!v) {
      if (auto hub = weak.lock()) {
        hub->release_held(phone_id);
      }
      co_return;
    }
    auto hub = weak.lock();
    if (!hub) {
      co_return;
    }
    const std::string* type = rt::text_member(*v, "type");
    if (type != nullptr && *type == "pointer") {
      co_await hub->handle_pointer(std::move(*v), phone_id);
    }
  }
}

}  // namespace hub
