#include "rtc/datachannel.h"

#include "rt/json_strict.h"
#include "rt/logging.h"
#include "rtc/stream.h"

namespace rtc {

namespace {

struct ChannelEvent {
  enum class Kind { Open, Message, Close } kind;
  std::string payload;
};

using EventSender = rt::Sender<ChannelEvent>;

EventSender& sender_of(gpointer data) { return *static_cast<EventSender*>(data); }
void drop_sender(gpointer data, GClosure*) { delete static_cast<EventSender*>(data); }

void on_open(GstWebRTCDataChannel*, gpointer data) { sender_of(data).send_now({ChannelEvent::Kind::Open, {}}); }
void on_close(GstWebRTCDataChannel*, gpointer data) { sender_of(data).send_now({ChannelEvent::Kind::Close, {}}); }
void on_string(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
  sender_of(data).send_now({ChannelEvent::Kind::Message, text != nullptr ? std::string(text) : std::string()});
}
void on_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  std::string payload;
  if (bytes != nullptr) {
    gsize size = 0;
    const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    payload.assign(p != nullptr ? p : "", p != nullptr ? size : 0);
  }
  sender_of(data).send_now({ChannelEvent::Kind::Message, std::move(payload)});
}

template <class F>
void connect(GstWebRTCDataChannel* channel, const char* signal, F callback, const EventSender& tx) {
  g_signal_connect_data(channel, signal, G_CALLBACK(callback), new EventSender(tx), drop_sender, GConnectFlags{});
}

rt::Task<void> channel_task(std::string id, rt::Receiver<ChannelEvent> events, capture::Capture capture,
                            rt::Sender<rt::Json> to_hub) {
  bool opened = false;
  for (;;) {
    auto ev = co_await events.recv();
    if (!ev || ev->kind == ChannelEvent::Kind::Close) {
      co_return;
    }
    if (ev->kind == ChannelEvent::Kind::Open) {
      if (!opened) {
        opened = true;
        qlog::debug(LOG_TARGET, "rtc[{}]: DataChannel が開きました", id);
      }
      continue;
    }
    handle_channel_message(ev->payload, *capture.shared(), to_hub);
  }
}

}  // namespace

void handle_channel_message(std::string_view payload, capture::Shared& shared, const rt::Sender<rt::Json>& to_hub) {
  rt::Json v = rt::parse_peer_message(payload);
  if (!v.is_object()) {
    return;
  }
  const std::string* type = rt::text_member(v, "type");
  if (type == nullptr) {
    return;
  }
  if (*type == "keyframe") {
    shared.request_keyframe();
    return;
  }
  (void)to_hub.send_now(std::move(v));  // a closed hub channel drops it
}

void serve_data_channel(GstWebRTCDataChannel* channel, const std::string& id, const capture::Capture& capture,
                        const rt::Sender<rt::Json>& to_hub, const rt::Executor& executor) {
  auto [tx, rx] = rt::unbounded<ChannelEvent>();
  connect(channel, "on-open", on_open, tx);
  connect(channel, "on-close", on_close, tx);
  connect(channel, "on-message-string", on_string, tx);
  connect(channel, "on-message-data", on_data, tx);
  // A channel the phone opened may be open already when it is announced.
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
  g_object_get(channel, "ready-state", &state, nullptr);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) {
    tx.send_now({ChannelEvent::Kind::Open, {}});
  }
  // From here only the closures hold senders: the task also ends when the
  // channel object is gone.
  tx.reset();
  rt::spawn(executor, channel_task(id, std::move(rx), capture, to_hub), "rtc-datachannel");
}

}  // namespace rtc
