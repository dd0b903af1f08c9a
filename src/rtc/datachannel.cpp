/*
 * Carries messages from a WebRTC data channel to the hub. GStreamer's signal callbacks only put
 * events into a queue with a byte budget; a coroutine on the executor takes them out one by one,
 * parses them and forwards the result, waiting when the hub has no room. Keyframe requests are
 * answered on the way and go no further. The task ends on a close event, on an oversized message
 * or when the queue ends, and nothing here keeps the channel object alive.
 */
#include "rtc/datachannel.h"

#include <cstring>

#include "rt/asio.h"
#include "rt/json_strict.h"
#include "rt/logging.h"
#include "rtc/stream.h"

namespace rtc {

namespace {

struct ChannelEvent {
  enum class Kind { Open, Message, TooLarge, Close } kind;
  std::string payload;
};

// The event's own size is included, so that empty messages also use up the budget.
std::size_t event_bytes(const ChannelEvent& e) { return e.payload.size() + sizeof(ChannelEvent); }

using EventSender = rt::Sender<ChannelEvent>;

EventSender& sender_of(gpointer data) { return *static_cast<EventSender*>(data); }
// Runs when GObject discards the signal's closure, which owns this sender.
void drop_sender(gpointer data, GClosure*) { delete static_cast<EventSender*>(data); }

void on_open(GstWebRTCDataChannel*, gpointer data) { sender_of(data).send_now({ChannelEvent::Kind::Open, {}}); }
void on_close(GstWebRTCDataChannel*, gpointer data) { sender_of(data).send_now({ChannelEvent::Kind::Close, {}}); }

void on_payload(const char* p, std::size_t size, gpointer data) {
  // Tested before the text is copied; the queue then gets only a small marker, and the task does
  // the closing.
  if (size > CHANNEL_MESSAGE_LIMIT) {
    sender_of(data).send_now({ChannelEvent::Kind::TooLarge, {}});
    return;
  }
  // GLib may give a null pointer for empty bytes; that becomes an empty message.
  sender_of(data).send_now({ChannelEvent::Kind::Message, std::string(p != nullptr ? p : "", p != nullptr ? size : 0)});
}
void on_string(GstWebRTCDataChannel*, const gchar* text, gpointer data) {
  on_payload(text, text != nullptr ? std::strlen(text) : 0, data);
}
void on_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  // Stays 0 when `bytes` is null, since nothing else sets it then.
  gsize size = 0;
  const auto* p = bytes != nullptr ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
  on_payload(p, size, data);
}

template <class F>
void connect(GstWebRTCDataChannel* channel, const char* signal, F callback, const EventSender& tx) {
  // Each connection gets its own copy of the sender, so the four closures can be released
  // independently.
  g_signal_connect_data(channel, signal, G_CALLBACK(callback), new EventSender(tx), drop_sender, GConnectFlags{});
}

// The channel, not kept alive: the task ends when it is gone.
class WeakChannel {
 public:
  explicit WeakChannel(GstWebRTCDataChannel* channel) { g_weak_ref_init(&ref_, channel); }
  ~WeakChannel() { g_weak_ref_clear(&ref_); }
  WeakChannel(const WeakChannel&) = delete;
  WeakChannel& operator=(const WeakChannel&) = delete;

  void close() {
    // g_weak_ref_get gives a strong reference, or null once the channel is gone, so the object
    // can't vanish during the close call.
    gst::DataChannelPtr channel(static_cast<GstWebRTCDataChannel*>(g_weak_ref_get(&ref_)));
    if (channel) {
      gst_webrtc_data_channel_close(channel.get());
    }
  }

 private:
  // GObject keeps track of this by its address, so it must not be copied or moved; users share the
  // wrapper through a shared_ptr.
  GWeakRef ref_;
};

rt::Task<void> channel_task(std::string id, std::shared_ptr<WeakChannel> channel, rt::Receiver<ChannelEvent> events,
                            capture::Capture capture, rt::Sender<rt::Json> to_hub) {
  bool opened = false;
  for (;;) {
    auto ev = co_await events.recv();
    if (!ev || ev->kind == ChannelEvent::Kind::Close) {  // an overflow was handled where it happened
      co_return;
    }
    if (ev->kind == ChannelEvent::Kind::TooLarge) {
      qlog::warn(LOG_TARGET, "rtc[{}]: DataChannel のメッセージが {} バイトを超えたので閉じます", id,
                 CHANNEL_MESSAGE_LIMIT);
      channel->close();
      co_return;
    }
    if (ev->kind == ChannelEvent::Kind::Open) {
      // Open can arrive twice, from the signal and from the state check in `serve_data_channel`.
      if (!opened) {
        opened = true;
        qlog::debug(LOG_TARGET, "rtc[{}]: DataChannel が開きました", id);
      }
      continue;
    }
    if (auto v = read_channel_message(ev->payload, *capture.shared())) {
      (void)co_await to_hub.send(std::move(*v));  // waits for room; a closed hub channel drops it
    }
  }
}

}  // namespace

// Returns just what the hub should get. Nothing comes back for a text that is not a JSON object,
// for one without a text "type", or for a keyframe request, which is passed to `shared` here.
std::optional<rt::Json> read_channel_message(std::string_view payload, capture::Shared& shared) {
  rt::Json v = rt::parse_peer_message(payload);
  // Also catches the discarded value that stands for malformed or too deeply nested text.
  if (!v.is_object()) {
    return std::nullopt;
  }
  const std::string* type = rt::text_member(v, "type");
  if (type == nullptr) {
    return std::nullopt;
  }
  if (*type == "keyframe") {
    shared.request_keyframe();
    return std::nullopt;
  }
  return v;
}

void serve_data_channel(GstWebRTCDataChannel* channel, const std::string& id, const capture::Capture& capture,
                        const rt::Sender<rt::Json>& to_hub, const rt::Executor& executor) {
  auto weak = std::make_shared<WeakChannel>(channel);
  // Runs on GStreamer's thread while the task may be waiting for the hub:
  // the channel is closed from the executor, outside GStreamer's signal.
  auto on_overflow = [id, weak, executor] {
    qlog::warn(LOG_TARGET, "rtc[{}]: DataChannel のメッセージが {} バイトを超えて溜まったので閉じます", id,
               CHANNEL_QUEUE_LIMIT);
    asio::post(executor, [weak] { weak->close(); });
  };
  auto [tx, rx] = rt::budgeted<ChannelEvent>(CHANNEL_QUEUE_LIMIT, event_bytes, on_overflow);
  // The signals are connected before the state is read: in the other order, an opening between the
  // two steps would be missed. Here it is at worst reported twice, which the task tolerates.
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
  rt::spawn(executor, channel_task(id, std::move(weak), std::move(rx), capture, to_hub),
            "rtc-datachannel");
}

}  // namespace rtc
