// What the hub does with one message a page sent on "/ws".

#include <algorithm>
#include <chrono>
#include <cmath>

#include "hub/hub.h"
#include "hub/protocol/protocol.h"
#include "rt/logging.h"
#include "rt/numeric.h"
#include "rt/text.h"
#include "rtc/rtc.h"

namespace hub {

namespace {
constexpr std::string_view TARGET = "quillmar::hub";
constexpr std::string_view NO_WEBRTC = "WebRTC は使えません";
// How much of an unknown type's name the log shows.
constexpr std::size_t UNKNOWN_TYPE_SHOWN = 40;
// Data-channel messages waiting for this hub: a phone that sends faster than
// they are handled is held back (its channel's own bound then closes it).
constexpr std::size_t DATA_CHANNEL_QUEUE = 64;

}  // namespace

namespace {
void note_unknown_type(Conn& conn, std::string_view type) {
  // A page of another version may send what this one does not know: said
  // once per connection, not once per message.
  if (conn.unknown_types++ == 0) {
    qlog::info(TARGET, "ws: a page sent a message of unknown type \"{}\"; ignoring such messages",
               rt::first_chars(type, UNKNOWN_TYPE_SHOWN));
  }
}
}  // namespace

rt::Task<void> Hub::dispatch(Conn& conn, rt::Json msg, std::size_t bytes) {
  using Handler = rt::Task<void> (Hub::*)(Conn&, rt::Json&&, std::size_t);
  static constexpr std::array<ext::protocol::Route<Handler>, 6> ROUTES{{
      {protocol::RegisterHost::TYPE, &Hub::on_register_host},
      {protocol::RegisterMobile::TYPE, &Hub::on_register_mobile},
      {protocol::DeviceInfo::TYPE, &Hub::on_device_info},
      {protocol::WebrtcOffer::TYPE, &Hub::on_webrtc_offer},
      {protocol::Ext::TYPE, &Hub::on_ext},
      {protocol::Pointer::TYPE, &Hub::on_pointer},
  }};
  if (const Handler* handle = ext::protocol::find_handler(ROUTES, msg)) {
    co_await (this->*(*handle))(conn, std::move(msg), bytes);
  } else if (const std::string* type = rt::text_member(msg, "type")) {
    note_unknown_type(conn, *type);
  }
}


rt::Task<void> Hub::on_register_host(Conn& conn, rt::Json&&, std::size_t) {
  // Only this machine's own window may become the desktop page.
  if (conn.loopback) {
    co_await register_host(conn);
  }
}

rt::Task<void> Hub::on_register_mobile(Conn& conn, rt::Json&&, std::size_t) { co_await register_mobile(conn); }

rt::Task<void> Hub::on_device_info(Conn& conn, rt::Json&& msg, std::size_t) {
  co_await device_info(conn, protocol::DeviceInfo::read(msg));
}

rt::Task<void> Hub::on_webrtc_offer(Conn& conn, rt::Json&& msg, std::size_t) {
  co_await webrtc_offer(conn, protocol::WebrtcOffer::read(msg));
}

rt::Task<void> Hub::on_ext(Conn& conn, rt::Json&& msg, std::size_t bytes) {
  std::optional<std::string> from;
  if (conn.role == Role::Mobile && conn.phone_id) {
    from = conn.phone_id;
  } else if (conn.role != Role::Host) {
    co_return;
  }
  // Forwarded whole, written into the extension's line: a large one off the io threads.
  co_await rt::run_sized(bytes, [this, from = std::move(from), msg = std::move(msg)] { ext.forward_message(from, msg); });
}

rt::Task<void> Hub::on_pointer(Conn& conn, rt::Json&& msg, std::size_t) {
  co_await handle_pointer(std::move(msg), conn.phone_id.value_or(""));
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
  // A page opened after the display was made is told as well.
  if (!status.pointer_reaches) {
    send(conn.tx, protocol::PointerReach{false, status.pointer_block}.write());
  }
  for (const auto& [id, tx] : st->clients) {
    send(conn.tx, protocol::MobileJoined{id}.write());
  }
  st->desktop = std::move(clone);
}

rt::Task<void> Hub::register_mobile(Conn& conn) {
  co_await undo_registration(conn);
  std::string id = random_id();
  conn.phone_id = id;
  conn.role = Role::Mobile;
  ClientHandle clone = conn.tx;
  {
    auto st = co_await state.lock();
    if (st->desktop) {
      send(*st->desktop, protocol::MobileJoined{id}.write());
    }
    st->clients.insert_or_assign(id, std::move(clone));
    // Queued under the lock: the reports that wake for this phone send under
    // it too, so the phone hears its id before anything else.
    send(conn.tx, protocol::YourId{id}.write());
    phone_count.send(st->clients.size());
    ++st->change_count;
    // Under the lock as well: a panel chosen meanwhile is sent to this phone
    // after it, never overtaken by the one it replaced.
    send(conn.tx, protocol::PanelView{st->panel_view}.write());
  }
  ext.emit(ext::ExtEvent::mobile_joined(id));
}

rt::Task<void> Hub::device_info(Conn& conn, protocol::DeviceInfo info) {
  if (auto reason = setup->unavailable_reason()) {
    send(conn.tx, protocol::VdError::read(*reason).write());
    co_return;
  }
  // What the phone says is kept to what a display can be: at least a pixel,
  // and a refresh rate of 1-240 when it gives one. A rate of 0 (or none, or
  // one below 0) means the phone did not say, which the frame-rate choice
  // reads as "may be fast".
  std::int32_t w = rt::at_least_one(info.screen_w);
  std::int32_t h = rt::at_least_one(info.screen_h);
  double hz = info.refresh_hz;
  hz = std::isnan(hz) || hz <= 0.0 ? 0.0 : std::clamp(hz, double(rt::MIN_FPS), double(rt::MAX_FPS));

  // Only the newest screen of each phone counts, and the display follows on
  // its own task: the phone's next messages, and its leaving, do not wait
  // behind a resize.
  auto st = co_await state.lock();
  const std::uint64_t told = ++st->screens_told;
  st->screens[conn.phone_id.value_or("")] = PhoneScreen{w, h, hz, told};
  auto asked = std::find_if(st->awaiting_stream.begin(), st->awaiting_stream.end(),
                            [&](const HubState::Awaiting& a) { return a.tx.same_channel(conn.tx); });
  if (asked != st->awaiting_stream.end()) {
    asked->told = told;
  } else {
    st->awaiting_stream.push_back(HubState::Awaiting{conn.tx, told});
  }
  follow_soon(*st);
}

void Hub::follow_soon(HubState& st) {
  st.follow_due = true;
  if (!std::exchange(st.following, true)) {
    rt::spawn(ex, follow_phones(weak_from_this()), "hub display follow");
  }
}

rt::Task<void> Hub::follow_phones(std::weak_ptr<Hub> weak) {
  for (;;) {
    auto hub = weak.lock();
    if (!hub) {
      co_return;
    }
    try {
      (void)co_await hub->restart_capture("device-info", Resize::ToPhone);
    } catch (const std::exception& e) {
      if (rt::is_cancellation(std::current_exception())) {
        throw;
      }
      qlog::warn(TARGET, "device-info: {}", e.what());
    }
    auto st = co_await hub->state.lock();
    if (!st->follow_due) {
      st->following = false;
      co_return;
    }
  }
}

rt::Task<void> Hub::webrtc_offer(Conn& conn, protocol::WebrtcOffer offer) {
  if (conn.role != Role::Mobile || !conn.phone_id) {
    co_return;
  }
  if (!offer.sdp) {
    co_return;
  }
  if (!rtc || !co_await webrtc_available()) {
    send(conn.tx, protocol::WebrtcError{std::string(NO_WEBRTC)}.write());
    co_return;
  }
  auto [dc_tx, dc_rx] = rt::bounded<rt::Json>(DATA_CHANNEL_QUEUE);
  rt::spawn(ex, data_channel_task(std::move(dc_rx), weak_from_this(), *conn.phone_id), "hub data channel");
  rt::spawn(ex, answer_task(*conn.phone_id, std::move(*offer.sdp), rtc, std::move(dc_tx), conn.tx), "hub webrtc answer");
}

rt::Task<void> answer_task(std::string phone_id, std::string sdp, std::shared_ptr<rtc::Rtc> rtc,
                           rt::Sender<rt::Json> data_channel, ClientHandle reply_to) {
  auto answer = co_await rtc->answer(phone_id, std::move(sdp), std::move(data_channel));
  if (answer) {
    send(reply_to, protocol::WebrtcAnswer{std::move(*answer)}.write());
  } else {
    qlog::warn(TARGET, "rtc[{}]: answer を作れません: {:#}", phone_id, answer.error());
    send(reply_to, protocol::WebrtcError{answer.error().message}.write());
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
    if (type != nullptr && *type == protocol::Pointer::TYPE) {
      co_await hub->handle_pointer(std::move(*v), phone_id);
    }
  }
}

}  // namespace hub
