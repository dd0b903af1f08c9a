/*
 * Plays the phone in the peer tests: a webrtcbin element in a pipeline of its own makes the offer,
 * takes the answer and collects what arrives. Construction builds the pipeline and the optional
 * data channel; offer() must come next, then apply_answer(), after which the wait functions report
 * progress. GStreamer's threads run the static callbacks, which record state, frames and packet
 * counts under one mutex. The test thread reads them under that mutex or sleeps on its condition
 * variable until a predicate holds.
 */
#include "receiver.h"

#include <stdexcept>
#include <string>

#include <gst/app/gstappsink.h>
#include <gst/rtp/gstrtpbuffer.h>

namespace rtc_test {

namespace {

// Blocks until the promise is answered and throws if it ends in another way. The promise keeps its
// reply, so the caller gets a copy that outlives it, or null when the answer carries no structure.
rtc::gst::StructurePtr wait_reply(GstPromise* p) {
  if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) {
    throw std::runtime_error("promise not replied");
  }
  const GstStructure* s = gst_promise_get_reply(p);
  return rtc::gst::StructurePtr(s != nullptr ? gst_structure_copy(s) : nullptr);
}

}  // namespace

Receiver::Receiver(ReceiverConfig config) {
  if (auto ok = rtc::gst::init(); !ok) {
    throw std::runtime_error(ok.error().chain());
  }
  pipeline_.reset(gst_pipeline_new(nullptr));
  // A new pipeline has a floating reference; sinking it gives pipeline_ a real one to hold.
  gst_object_ref_sink(pipeline_.get());
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  // The bin takes over the element's floating reference, so webrtc_ is a borrowed pointer that
  // lives as long as the pipeline.
  gst_bin_add(GST_BIN(pipeline_.get()), webrtc_);
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice, nullptr);
  gboolean added = FALSE;
  // Limits ICE to loopback. This has to come before gathering, which setting the local description
  // starts.
  g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
  gst_object_unref(ice);

  g_signal_connect(webrtc_, "pad-added", G_CALLBACK(on_pad_added), this);
  g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(on_state), this);
  g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(on_gathering), this);

  rtc::gst::CapsPtr caps(gst_caps_from_string(config.video_caps.c_str()));
  GstWebRTCRTPTransceiver* trans = nullptr;
  // No pad is linked to webrtcbin, so this transceiver is what puts a video section with these
  // caps into the offer.
  g_signal_emit_by_name(webrtc_, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps.get(), &trans);
  if (trans != nullptr) {
    g_object_set(trans, "do-nack", TRUE, nullptr);  // as a browser does
    gst_object_unref(trans);
  }
  // webrtcbin makes data channels only after leaving the NULL state, so this precedes the channel
  // below. The channel in turn has to exist before offer() for the offer to describe it.
  if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    throw std::runtime_error("receiver pipeline");
  }
  if (!config.channel_label.empty()) {
    GstWebRTCDataChannel* ch = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", config.channel_label.c_str(), nullptr, &ch);
    channel_.reset(ch);
    if (ch != nullptr) {
      g_signal_connect(ch, "on-open", G_CALLBACK(on_channel_open), this);
      g_signal_connect(ch, "on-close", G_CALLBACK(on_channel_close), this);
    }
  }
}

Receiver::~Receiver() {
  if (channel_) {
    g_signal_handlers_disconnect_by_data(channel_.get(), this);
  }
  // The appsink handler and pad probes also hold this object's pointer and are not disconnected
  // here. Going to NULL next stops the streaming threads that call them while the members still
  // exist.
  g_signal_handlers_disconnect_by_data(webrtc_, this);
  gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
}

std::string Receiver::offer() {
  rtc::gst::PromisePtr p(gst_promise_new());
  g_signal_emit_by_name(webrtc_, "create-offer", nullptr, p.get());
  auto reply = wait_reply(p.get());
  GstWebRTCSessionDescription* raw = nullptr;
  gst_structure_get(reply.get(), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
  rtc::gst::SessionDescriptionPtr offer(raw);
  rtc::gst::PromisePtr p2(gst_promise_new());
  g_signal_emit_by_name(webrtc_, "set-local-description", offer.get(), p2.get());
  wait_reply(p2.get());
  // The description is read back only after gathering completes, since the text from create-offer
  // holds no candidates yet. There is no trickle path here: candidates reach the other side only
  // within this SDP.
  if (!wait(std::chrono::milliseconds(5000), [&] { return gathered_; })) {
    throw std::runtime_error("receiver gathering");
  }
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(webrtc_, "local-description", &local, nullptr);
  rtc::gst::SessionDescriptionPtr desc(local);
  return rtc::gst::sdp_text(desc->sdp);
}

void Receiver::apply_answer(const std::string& sdp) {
  GstSDPMessage* msg = nullptr;
  gst_sdp_message_new_from_text(sdp.c_str(), &msg);
  // The new description takes ownership of msg, so msg is not freed separately.
  rtc::gst::SessionDescriptionPtr answer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg));
  rtc::gst::PromisePtr p(gst_promise_new());
  g_signal_emit_by_name(webrtc_, "set-remote-description", answer.get(), p.get());
  auto reply = wait_reply(p.get());
  // A refusal also counts as a replied promise; it shows only as an "error" field. Success may
  // bring no structure at all, hence the null test.
  if (reply && gst_structure_has_field(reply.get(), "error")) {
    throw std::runtime_error("receiver rejected the answer");
  }
}

// The predicate runs with mu_ held, so it may read the shared fields directly but must not call
// the locking getters. It is tested before sleeping, so a condition already met returns at once.
template <class Pred>
bool Receiver::wait(std::chrono::milliseconds limit, Pred pred) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, pred);
}

bool Receiver::wait_connected(std::chrono::milliseconds limit) {
  return wait(limit, [&] { return state_ == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED; });
}

bool Receiver::wait_channel_open(std::chrono::milliseconds limit) {
  return wait(limit, [&] { return channel_open_; });
}

bool Receiver::wait_channel_closed(std::chrono::milliseconds limit) {
  return wait(limit, [&] { return channel_closed_; });
}

// Counts from the start of the stream, as frames_ only grows. To wait for a new frame, pass the
// current count plus one.
bool Receiver::wait_frames(std::size_t n, std::chrono::milliseconds limit) {
  return wait(limit, [&] { return frames_.size() >= n; });
}

// Returns an empty string on success, otherwise the reason for the refusal.
std::string Receiver::send_text(const std::string& text) {
  GError* error = nullptr;
  if (gst_webrtc_data_channel_send_string_full(channel_.get(), text.c_str(), &error) == FALSE) {
    std::string message = error != nullptr ? error->message : "refused";
    g_clear_error(&error);
    return message;
  }
  return {};
}

std::string Receiver::send_bytes(const std::string& bytes) {
  GBytes* b = g_bytes_new(bytes.data(), bytes.size());
  GError* error = nullptr;
  std::string message;
  if (gst_webrtc_data_channel_send_data_full(channel_.get(), b, &error) == FALSE) {
    message = error != nullptr ? error->message : "refused";
    g_clear_error(&error);
  }
  g_bytes_unref(b);
  return message;
}

// The first call installs the probes on the sources present at that moment, so call it once
// connected. Later calls only change the share; 0 lets everything through again.
void Receiver::drop_share(double share) {
  std::vector<rtc::gst::ElementPtr> sources;
  {
    std::lock_guard lk(mu_);
    drop_share_ = share;
    if (wire_watched_) {
      return;
    }
    wire_watched_ = true;
  }
  // Every packet from the network comes out of the ICE agent's source.
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc_));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f != nullptr && std::string(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f))) == "nicesrc") {
      // Takes a reference of its own, because resetting the GValue releases the iterator's.
      sources.emplace_back(GST_ELEMENT(gst_object_ref(e)));
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  for (const auto& e : sources) {
    rtc::gst::PadPtr src(gst_element_get_static_pad(e.get(), "src"));
    gst_pad_add_probe(src.get(), GST_PAD_PROBE_TYPE_BUFFER, on_wire, this, nullptr);
  }
}

GstPadProbeReturn Receiver::on_wire(GstPad*, GstPadProbeInfo* info, gpointer self) {
  auto* r = static_cast<Receiver*>(self);
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  guint8 head[2] = {0, 0};
  if (gst_buffer_extract(buf, 0, head, 2) != 2) {
    return GST_PAD_PROBE_OK;
  }
  // RTP, not RTCP (its second byte is 192-223) nor DTLS or STUN (RFC 7983).
  const bool rtp = (head[0] & 0xc0) == 0x80 && !(head[1] >= 192 && head[1] <= 223);
  // Payload type 102 gives a second byte of 102, or 230 with the marker bit, both outside the RTCP
  // range; a sender report has 200.
  if (!rtp) {
    return GST_PAD_PROBE_OK;
  }
  std::lock_guard lk(r->mu_);
  // Spreads the loss evenly instead of randomly. With a share of 0.5 the debt goes 0.5 (pass), 1.0
  // (drop, back to 0), so every second packet is lost; with 0.25, every fourth.
  r->drop_debt_ += r->drop_share_;
  if (r->drop_debt_ >= 1) {
    r->drop_debt_ -= 1;
    return GST_PAD_PROBE_DROP;
  }
  return GST_PAD_PROBE_OK;
}

void Receiver::close_channel() { gst_webrtc_data_channel_close(channel_.get()); }

// Returns a copy, so the caller can walk it while new frames keep arriving.
std::vector<std::vector<std::uint8_t>> Receiver::frames() {
  std::lock_guard lk(mu_);
  return frames_;
}

std::size_t Receiver::packets() {
  std::lock_guard lk(mu_);
  return packets_;
}

std::size_t Receiver::packets_with_zero_playout_delay() {
  std::lock_guard lk(mu_);
  return with_delay_;
}

std::size_t Receiver::packets_with_twcc_seqnum() {
  std::lock_guard lk(mu_);
  return with_twcc_;
}

GstWebRTCPeerConnectionState Receiver::connection_state() {
  std::lock_guard lk(mu_);
  return state_;
}

void Receiver::on_pad_added(GstElement*, GstPad* pad, gpointer self) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) {
    return;
  }
  auto* r = static_cast<Receiver*>(self);
  // Installed before the pad is linked, so that counting starts with the first packet.
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, on_rtp, r, nullptr);
  GstElement* depay = gst_element_factory_make("rtph264depay", nullptr);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  rtc::gst::CapsPtr caps(gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au"));
  // The caps make each sample one whole access unit with start codes, which is what the tests scan
  // and decode. Without sync, samples come out on arrival, not at their clock time; appsink emits
  // new-sample only when emit-signals is on.
  g_object_set(sink, "sync", FALSE, "emit-signals", TRUE, "caps", caps.get(), nullptr);
  g_signal_connect(sink, "new-sample", G_CALLBACK(on_sample), r);
  gst_bin_add_many(GST_BIN(r->pipeline_.get()), depay, sink, nullptr);
  gst_element_link(depay, sink);
  // Elements added to a running pipeline do not follow its state by themselves. Both are started
  // before the pad is linked, otherwise the first packets would meet inactive pads.
  gst_element_sync_state_with_parent(depay);
  gst_element_sync_state_with_parent(sink);
  rtc::gst::PadPtr sinkpad(gst_element_get_static_pad(depay, "sink"));
  gst_pad_link(pad, sinkpad.get());
}

GstPadProbeReturn Receiver::on_rtp(GstPad*, GstPadProbeInfo* info, gpointer self) {
  auto* r = static_cast<Receiver*>(self);
  GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  bool delay = false;
  bool twcc = false;
  if (gst_rtp_buffer_map(buf, GST_MAP_READ, &rtp)) {
    gpointer data = nullptr;
    guint size = 0;
    // The extension packs a 12-bit minimum and a 12-bit maximum delay into three bytes, so all
    // zeros means both are 0. The data pointer refers to the mapped packet and must be read before
    // the unmap.
    if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, PLAYOUT_EXT_ID, 0, &data, &size) && size == 3) {
      const auto* b = static_cast<const guint8*>(data);
      delay = b[0] == 0 && b[1] == 0 && b[2] == 0;
    }
    twcc = gst_rtp_buffer_get_extension_onebyte_header(&rtp, TWCC_EXT_ID, 0, &data, &size) && size == 2;
    gst_rtp_buffer_unmap(&rtp);
  }
  std::lock_guard lk(r->mu_);
  ++r->packets_;
  r->with_delay_ += delay ? 1 : 0;
  r->with_twcc_ += twcc ? 1 : 0;
  return GST_PAD_PROBE_OK;
}

GstFlowReturn Receiver::on_sample(GstElement* sink, gpointer self) {
  auto* r = static_cast<Receiver*>(self);
  GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
  // Null means end of stream or a stopped sink, not a failure, so the flow stays OK.
  if (sample == nullptr) {
    return GST_FLOW_OK;
  }
  GstBuffer* buf = gst_sample_get_buffer(sample);
  GstMapInfo map;
  if (buf != nullptr && gst_buffer_map(buf, &map, GST_MAP_READ)) {
    std::vector<std::uint8_t> au(map.data, map.data + map.size);
    gst_buffer_unmap(buf, &map);
    // The lock ends with this block, so the notify below runs without it and a woken waiter can
    // take the mutex at once.
    std::lock_guard lk(r->mu_);
    r->frames_.push_back(std::move(au));
  }
  gst_sample_unref(sample);
  r->cv_.notify_all();
  return GST_FLOW_OK;
}

void Receiver::on_channel_open(GstWebRTCDataChannel*, gpointer self) {
  auto* r = static_cast<Receiver*>(self);
  {
    std::lock_guard lk(r->mu_);
    // Set under the mutex so that a waiter cannot miss the change between testing its predicate
    // and going to sleep. Closing does not clear it; that has its own flag.
    r->channel_open_ = true;
  }
  r->cv_.notify_all();
}

void Receiver::on_channel_close(GstWebRTCDataChannel*, gpointer self) {
  auto* r = static_cast<Receiver*>(self);
  {
    std::lock_guard lk(r->mu_);
    r->channel_closed_ = true;
  }
  r->cv_.notify_all();
}

void Receiver::on_state(GstElement* webrtc, GParamSpec*, gpointer self) {
  auto* r = static_cast<Receiver*>(self);
  GstWebRTCPeerConnectionState s;
  // Read before locking, so mu_ is not held during a call into webrtcbin.
  g_object_get(webrtc, "connection-state", &s, nullptr);
  {
    std::lock_guard lk(r->mu_);
    r->state_ = s;
  }
  r->cv_.notify_all();
}

void Receiver::on_gathering(GstElement* webrtc, GParamSpec*, gpointer self) {
  auto* r = static_cast<Receiver*>(self);
  GstWebRTCICEGatheringState s;
  g_object_get(webrtc, "ice-gathering-state", &s, nullptr);
  {
    std::lock_guard lk(r->mu_);
    // Latches: once complete, a later change of the gathering state does not undo it.
    r->gathered_ = r->gathered_ || s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
  }
  r->cv_.notify_all();
}

}  // namespace rtc_test
