/*
 * Builds, negotiates and feeds the sending end of a WebRTC connection, as a pipeline of appsrc,
 * rtph264pay, capsfilter and webrtcbin. `build_peer` wires and starts the pipeline, `negotiate`
 * then applies the offer and sets the answer, and `GstTrack::write` pushes encoded pictures into
 * appsrc. Connection states, data channels and bus errors arrive on GStreamer's threads and go to
 * the shared `Handler`; RTCP and the pacer share the peer's `LinkFeedback`. Every callback owns a
 * heap-allocated shared_ptr to what it uses, so it does not depend on the `Peer` being alive.
 * `shutdown` stops the pipeline and then closes the handler's state channel.
 */
#include "rtc/peer.h"

#include <random>
#include <string_view>

#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>

#include "rt/logging.h"
#include "rtc/datachannel.h"
#include "rtc/pacer.h"
#include "rtc/stream.h"

namespace rtc {

namespace {

// How long `call_with_promise` waits for webrtcbin before it interrupts the promise.
constexpr auto PROMISE_LIMIT = std::chrono::seconds(10);

// Signal closures own a reference to the handler; webrtcbin drops them when
// it is finalised.
using HandlerRef = std::shared_ptr<Handler>;

// The reference belongs to the closure; code that needs the handler for longer must copy the
// shared_ptr.
HandlerRef& handler_of(gpointer data) { return *static_cast<HandlerRef*>(data); }

void drop_handler(gpointer data, GClosure*) { delete static_cast<HandlerRef*>(data); }

// Each connection gets its own HandlerRef, which GLib frees through `drop_handler` when that
// connection goes. G_CALLBACK erases the type, so the compiler does not check that `callback` fits
// the signal: its parameters must match, with the data pointer last.
template <class F>
void connect(GstElement* element, const char* signal, F callback, const HandlerRef& handler) {
  g_signal_connect_data(element, signal, G_CALLBACK(callback), new HandlerRef(handler), drop_handler,
                        GConnectFlags{});
}

PeerState from_gst(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW: return PeerState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING: return PeerState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED: return PeerState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED: return PeerState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED: return PeerState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED: return PeerState::Closed;
  }
  // A value outside the enum counts as a failure, so the connection is ended instead of left
  // waiting.
  return PeerState::Failed;
}

void on_gathering_notify(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState s = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  // A notify signal carries no value, so the property is read back; every gathering state but the
  // last is ignored.
  g_object_get(webrtc, "ice-gathering-state", &s, nullptr);
  if (s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
    handler_of(data)->on_gathering_complete();
  }
}

void on_connection_notify(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState s = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &s, nullptr);
  handler_of(data)->on_connection_state(from_gst(s));
}

void on_data_channel_signal(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  handler_of(data)->on_data_channel(channel);
}

// The data channel's SCTP association ending in error: what a phone that
// closes its connection (its page, or a panel that hides the picture) looks
// like from here, not a fault.
bool association_ended(GstMessage* msg) {
  GstObject* src = GST_MESSAGE_SRC(msg);
  if (src == nullptr || !GST_IS_ELEMENT(src)) {
    return false;
  }
  GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(src));
  // Compared by factory name, as an element's own name is an instance name that may carry a
  // number.
  return factory != nullptr && std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) == "sctpenc";
}

// A sync handler runs on whichever thread posted the message, often a streaming thread, so it must
// not block.
GstBusSyncReply on_bus_message(GstBus*, GstMessage* msg, gpointer data) {
  if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
    GError* raw = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(msg, &raw, &debug);
    gst::GErrorPtr err(raw);
    gst::GCharPtr dbg(debug);
    auto& h = handler_of(data);
    if (association_ended(msg)) {
      qlog::debug(LOG_TARGET, "rtc[{}]: データチャネルの接続が終わりました: {}", h->id, err ? err->message : "?");
    } else {
      qlog::warn(LOG_TARGET, "rtc[{}]: GStreamer のエラー: {} ({})", h->id, err ? err->message : "?",
                 dbg ? dbg.get() : "");
    }
    // Both kinds of error end the connection and differ only in how loudly they are logged. After
    // `finish` the handler ignores this.
    h->on_connection_state(PeerState::Failed);
  }
  // Nobody pops this bus: every message ends here (a dropping handler owns it).
  gst_message_unref(msg);
  return GST_BUS_DROP;
}

// The bus wants a destroy function with one argument, the signal closures one with two; hence a
// second function beside `drop_handler`.
void drop_bus_handler(gpointer data) { delete static_cast<HandlerRef*>(data); }

// Writes the header extensions into one RTP packet.
void add_header_extensions(GstBuffer* buf, const HeaderExtensions& ids) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  // Needs a writable buffer, which the probe provides. If the map fails, the packet goes out
  // without extensions.
  if (gst_rtp_buffer_map(buf, GST_MAP_READWRITE, &rtp) == FALSE) {
    return;
  }
  if (ids.playout_delay) {
    // The three bytes hold two 12-bit values, the minimum and the maximum delay; zero in both asks
    // the receiver to show pictures as soon as it can.
    const guint8 zero_delay[3] = {0, 0, 0};
    gst_rtp_buffer_add_extension_onebyte_header(&rtp, static_cast<guint8>(*ids.playout_delay), zero_delay,
                                                sizeof zero_delay);
  }
  if (ids.transport_cc) {
    const guint8 seqnum[2] = {0, 0};  // the RTP session numbers the packet as it sends it
    gst_rtp_buffer_add_extension_onebyte_header(&rtp, static_cast<guint8>(*ids.transport_cc), seqnum, sizeof seqnum);
  }
  gst_rtp_buffer_unmap(&rtp);
}

GstPadProbeReturn header_extension_probe(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const auto& ids = *static_cast<const HeaderExtensions*>(data);
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    // Making the buffer writable may replace it with a copy and uses up the old reference, so the
    // result has to be stored back in `info`.
    GstBuffer* buf = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    add_header_extensions(buf, ids);
    GST_PAD_PROBE_INFO_DATA(info) = buf;
  } else if ((info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    // A writable list does not make its buffers writable: each one is handled separately in the
    // callback and put back through `b`.
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    gst_buffer_list_foreach(
        list,
        [](GstBuffer** b, guint, gpointer d) -> gboolean {
          *b = gst_buffer_make_writable(*b);
          add_header_extensions(*b, *static_cast<const HeaderExtensions*>(d));
          return TRUE;
        },
        data);
    GST_PAD_PROBE_INFO_DATA(info) = list;
  }
  return GST_PAD_PROBE_OK;
}

void on_rtcp_received(GObject*, GstBuffer* buffer, gpointer data) {
  (*static_cast<std::shared_ptr<LinkFeedback>*>(data))->on_rtcp(buffer);
}

// Called by webrtcbin when it sets up a transport; the pacer gets the same `LinkFeedback` that the
// RTCP callback feeds, so its pace follows those reports.
GstElement* on_request_aux_sender(GstElement*, GstWebRTCDTLSTransport*, gpointer data) {
  return make_pacer(*static_cast<std::shared_ptr<LinkFeedback>*>(data));
}

void drop_feedback(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<LinkFeedback>*>(data); }

// webrtcbin's RTP bin (its child made from the "rtpbin" factory).
gst::ElementPtr rtpbin_of(GstElement* webrtc) {
  GstIterator* it = gst_bin_iterate_elements(GST_BIN(webrtc));
  GValue item = G_VALUE_INIT;
  gst::ElementPtr found;
  // Any result but OK, the normal end included, stops the search; an empty handle then tells the
  // caller that nothing was found.
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* e = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* f = gst_element_get_factory(e);
    if (f != nullptr && std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(f))) == "rtpbin") {
      // The GValue's reference is dropped by the reset below, so the result needs one of its own.
      found.reset(GST_ELEMENT(gst_object_ref(e)));
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

// No profile-level-id: rtph264pay would demand that profile of our input
// caps; the answer takes the offer's value for the chosen payload type.
gst::CapsPtr rtp_caps(const OfferInfo& offer, std::uint32_t ssrc) {
  // These caps serve twice in `build_peer`: as the filter behind the payloader and as the
  // transceiver's codec preference, so both name the same payload type. The argument list is
  // untyped: each value must have exactly the type named before it, and the null ends it.
  gst::CapsPtr caps(gst_caps_new_simple(
      "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING, "H264", "clock-rate",
      G_TYPE_INT, 90000, "payload", G_TYPE_INT, static_cast<int>(offer.h264.payload_type), "packetization-mode",
      G_TYPE_STRING, "1",
      "level-asymmetry-allowed", G_TYPE_STRING, "1", "rtcp-fb-nack", G_TYPE_BOOLEAN, TRUE, "rtcp-fb-nack-pli",
      G_TYPE_BOOLEAN, TRUE, "ssrc", G_TYPE_UINT, ssrc, nullptr));
  auto extmap = [&](int id, std::string_view uri) {
    // The id is part of the field name: id 3 becomes "extmap-3".
    std::string field = fmt::format("extmap-{}", id);
    gst_caps_set_simple(caps.get(), field.c_str(), G_TYPE_STRING, std::string(uri).c_str(), nullptr);
  };
  if (offer.playout_delay_id) {
    extmap(*offer.playout_delay_id, PLAYOUT_DELAY_URI);
  }
  // The phone's receiver reports every packet's arrival, or else its own
  // estimate (REMB), where it offers to.
  if (offer.twcc_id) {
    extmap(*offer.twcc_id, TWCC_URI);
    gst_caps_set_simple(caps.get(), "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, TRUE, nullptr);
  } else if (offer.remb) {
    gst_caps_set_simple(caps.get(), "rtcp-fb-goog-remb", G_TYPE_BOOLEAN, TRUE, nullptr);
  }
  return caps;
}

// Setting a property that does not exist only logs a GLib warning, so those that depend on the
// GStreamer version are looked up first.
bool has_property(gpointer object, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

// Returns a floating reference, which the bin takes over when the element is added, or null if the
// element cannot be made.
GstElement* make(const char* factory) { return gst_element_factory_make(factory, nullptr); }

// One webrtcbin action with a promise, its reply handed to the asio side.
struct Reply {
  // `reply` is a copy, since the promise owns the original. It may be empty on success, as an
  // action need not return anything.
  GstPromiseResult result = GST_PROMISE_RESULT_PENDING;
  gst::StructurePtr reply;
};

// Emits the action and suspends until the promise's change function, on a GStreamer thread, sends
// the result through a oneshot channel. `webrtc` and `arg` are plain pointers, so the caller must
// keep both alive until this returns.
rt::Task<rt::Result<Reply>> call_with_promise(GstElement* webrtc, const char* action, gpointer arg) {
  auto [tx, rx] = rt::oneshot<Reply>();
  // On the heap, because the promise may outlive this coroutine after a timeout; the promise's
  // destroy function deletes it.
  auto* slot = new rt::OneshotSender<Reply>(std::move(tx));
  GstPromise* promise = gst_promise_new_with_change_func(
      [](GstPromise* p, gpointer data) {
        auto* s = static_cast<rt::OneshotSender<Reply>*>(data);
        Reply r;
        r.result = gst_promise_wait(p);  // already decided: does not block
        if (r.result == GST_PROMISE_RESULT_REPLIED) {
          if (const GstStructure* st = gst_promise_get_reply(p)) {
            r.reply.reset(gst_structure_copy(st));
          }
        }
        // Sent for every outcome, so an interrupted or expired promise wakes the waiter too.
        s->send(std::move(r));
      },
      slot, [](gpointer data) { delete static_cast<rt::OneshotSender<Reply>*>(data); });
  // Holds the reference made at creation and drops it on every way out of the coroutine.
  gst::PromisePtr owned(promise);
  if (arg != nullptr) {
    g_signal_emit_by_name(webrtc, action, arg, promise);
  } else {
    g_signal_emit_by_name(webrtc, action, nullptr, promise);
  }
  auto got = co_await rt::with_timeout(PROMISE_LIMIT, rx.recv());
  if (!got) {
    // Settles the promise, so an answer that comes later is ignored.
    gst_promise_interrupt(promise);
    co_return rt::errorf("webrtcbin が {} に応答しません", action);
  }
  // The outer level being empty means the time ran out; the inner one, that the sender went away
  // without a result.
  if (!*got) {
    co_return rt::errorf("webrtcbin の {} が中断されました", action);
  }
  Reply r = std::move(**got);
  if (r.result != GST_PROMISE_RESULT_REPLIED) {
    co_return rt::errorf("webrtcbin の {} が中断されました", action);
  }
  // A failed action still counts as replied and puts its GError in this field, so the result code
  // alone does not prove success.
  if (r.reply && gst_structure_has_field(r.reply.get(), "error")) {
    GError* raw = nullptr;
    gst_structure_get(r.reply.get(), "error", G_TYPE_ERROR, &raw, nullptr);
    gst::GErrorPtr e(raw);
    co_return gst::error_from(e.get(), fmt::format("webrtcbin の {} が失敗しました", action));
  }
  co_return std::move(r);
}

}  // namespace

void Handler::on_gathering_complete() const {
  (void)gathered.try_send(std::monostate{});  // full or closed: dropped
}

void Handler::on_connection_state(PeerState s) {
  if (finished.load()) {
    return;  // teardown's own transitions are not the phone's
  }
  qlog::debug(LOG_TARGET, "rtc[{}]: 接続状態 {}", id, state_name(s));
  state.send(s);
}

void Handler::on_data_channel(GstWebRTCDataChannel* channel) const {
  serve_data_channel(channel, id, capture, to_hub, executor);
}

void Handler::finish() {
  // The exchange lets only the first caller through. `Closed` is sent directly, because
  // `on_connection_state` drops everything once `finished` is set.
  if (finished.exchange(true)) {
    return;
  }
  state.send(PeerState::Closed);
  state.close();
}

void add_header_extension_writer(GstElement* payloader, HeaderExtensions ids) {
  // With neither extension agreed there is nothing to write, and the packets are spared the probe.
  if (!ids.playout_delay && !ids.transport_cc) {
    return;
  }
  gst::PadPtr src(gst_element_get_static_pad(payloader, "src"));
  // Both kinds are watched, as the payloader may push single packets or lists. The pad owns the
  // copied ids and deletes them with the probe.
  gst_pad_add_probe(src.get(), static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    header_extension_probe, new HeaderExtensions(ids),
                    [](gpointer d) { delete static_cast<HeaderExtensions*>(d); });
}

rt::Result<void> watch_receiver_reports(Peer& peer) {
  gst::ElementPtr rtpbin = rtpbin_of(peer.webrtc);
  if (!rtpbin) {
    return rt::Error("webrtcbin に rtpbin がありません");
  }
  GObject* raw = nullptr;
  // Session 0 is the only one asked for, as `build_peer` bundles everything and requests a single
  // sink pad. If it does not exist yet, the caller gets an error.
  g_signal_emit_by_name(rtpbin.get(), "get-internal-session", 0u, &raw);
  std::unique_ptr<GObject, gst::GObjectUnref> session(raw);
  // Connecting to an unknown signal would only log a warning, so its existence is tested to return
  // a proper error.
  if (!session || g_signal_lookup("on-receiving-rtcp", G_OBJECT_TYPE(session.get())) == 0) {
    return rt::Error("RTP セッションの RTCP を読めません");
  }
  // The session's closure has its own reference to the feedback, so a packet arriving during
  // teardown still finds it.
  g_signal_connect_data(session.get(), "on-receiving-rtcp", G_CALLBACK(on_rtcp_received),
                        new std::shared_ptr<LinkFeedback>(peer.feedback), drop_feedback, GConnectFlags{});
  return rt::ok();
}

Peer::~Peer() { shutdown(); }

void Peer::recalculate_latency() { gst_bin_recalculate_latency(GST_BIN(pipeline.get())); }

void Peer::shutdown() {
  // Both an owner and the destructor may call this; only the first call does the work, and a
  // concurrent one waits for it to end.
  std::call_once(shutdown_once_, [this] {
    // The elements stay allocated until the peer is freed, so a write racing
    // this only fails (flushing).
    if (pipeline) {
      // Going to NULL stops the streaming threads, and only then does `finish` publish `Closed`
      // and close the channel.
      gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    }
    if (handler) {
      handler->finish();
    }
  });
}

rt::Result<PeerRef> build_peer(std::string id, const OfferInfo& offer, std::shared_ptr<Handler> handler,
                               const Options& options, std::shared_ptr<LinkFeedback> feedback) {
  // Name a missing plugin instead of failing somewhere inside webrtcbin.
  if (auto ok = gst::require_elements({"appsrc", "rtph264pay", "capsfilter", "webrtcbin", "nicesrc", "nicesink",
                                       "dtlssrtpenc", "dtlssrtpdec", "sctpenc", "sctpdec", "rtpbin"});
      !ok) {
    return std::move(ok).error();
  }
  // From here on a return with an error destroys the half-built peer, whose destructor also
  // finishes the handler: its listener then sees `Closed`.
  auto peer = std::make_shared<Peer>();
  peer->id = std::move(id);
  peer->handler = handler;
  peer->offer = offer;
  // Read before the next line moves `feedback` away.
  peer->ssrc = feedback->ssrc();
  peer->feedback = std::move(feedback);

  peer->pipeline.reset(gst_pipeline_new(nullptr));
  // Turns the floating reference into an ordinary one, which the handle then owns.
  gst_object_ref_sink(peer->pipeline.get());
  GstElement* src = make("appsrc");
  GstElement* pay = make("rtph264pay");
  GstElement* filter = make("capsfilter");
  GstElement* webrtc = make("webrtcbin");
  if (src == nullptr || pay == nullptr || filter == nullptr || webrtc == nullptr) {
    // No bin owns these yet, so those that were made are released here by hand.
    for (GstElement* e : {src, pay, filter, webrtc}) {
      if (e != nullptr) {
        gst_object_unref(gst_object_ref_sink(e));
      }
    }
    return rt::Error("GStreamer の要素を作れません");
  }
  gst_bin_add_many(GST_BIN(peer->pipeline.get()), src, pay, filter, webrtc, nullptr);
  // Borrowed from the bin: `appsrc` and `webrtc` are valid as long as `pipeline` is.
  peer->appsrc = src;
  peer->webrtc = webrtc;

  // One whole access unit per buffer with start codes, which is how `GstTrack::write` has to
  // deliver its samples.
  gst::CapsPtr h264(gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au"));
  // do-timestamp is off because `GstTrack::write` stamps each buffer itself.
  g_object_set(src, "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, "caps", h264.get(),
               "min-latency", gint64{0}, nullptr);
  // Our keyframes carry SPS and PPS already; inserting them again before each
  // IDR slice makes receivers split multi-slice pictures.
  g_object_set(pay, "pt", static_cast<guint>(offer.h264.payload_type), "ssrc", peer->ssrc, "config-interval", 0,
               "mtu", 1200u, nullptr);
  if (has_property(pay, "auto-header-extension")) {
    g_object_set(pay, "auto-header-extension", FALSE, nullptr);  // the playout-delay bytes are written below
  }
  auto caps = rtp_caps(offer, peer->ssrc);
  g_object_set(filter, "caps", caps.get(), nullptr);
  // All media and the data channel share one transport, so there is a single connection to set up.
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

  if (!gst_element_link_many(src, pay, filter, nullptr)) {
    return rt::Error("appsrc ! rtph264pay ! capsfilter をつなげません");
  }
  // On the payloader's output, so the extensions are in each packet before webrtcbin receives it.
  add_header_extension_writer(pay, {offer.playout_delay_id, offer.twcc_id});

  // The sink pad exists before the offer is applied, so webrtcbin matches it
  // to the phone's receive-only video section and answers it send-only.
  gst::PadPtr sink(gst_element_request_pad_simple(webrtc, "sink_%u"));
  if (!sink) {
    return rt::Error("webrtcbin の入力を作れません");
  }
  gst::PadPtr filter_src(gst_element_get_static_pad(filter, "src"));
  if (gst_pad_link(filter_src.get(), sink.get()) != GST_PAD_LINK_OK) {
    return rt::Error("webrtcbin につなげません");
  }
  GstWebRTCRTPTransceiver* raw_trans = nullptr;
  g_object_get(sink.get(), "transceiver", &raw_trans, nullptr);
  gst::TransceiverPtr trans(raw_trans);
  if (trans) {
    // Limits the answer to sending, with the one H.264 payload type chosen from the offer.
    g_object_set(trans.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, "codec-preferences",
                 caps.get(), nullptr);
    if (has_property(trans.get(), "do-nack")) {
      g_object_set(trans.get(), "do-nack", TRUE, nullptr);
    }
  }

  // A failure here is not fatal: each address that cannot be added, or all of them without an ICE
  // agent, is logged and the peer goes on.
  if (!options.local_addresses.empty()) {
    GstWebRTCICE* raw_ice = nullptr;
    g_object_get(webrtc, "ice-agent", &raw_ice, nullptr);
    gst::IcePtr ice(raw_ice);
    for (const auto& addr : options.local_addresses) {
      gboolean added = FALSE;
      if (ice) {
        g_signal_emit_by_name(ice.get(), "add-local-ip-address", addr.c_str(), &added);
      }
      if (added == FALSE) {
        qlog::warn(LOG_TARGET, "rtc[{}]: ICE に {} を足せません", peer->id, addr);
      }
    }
  }

  // Connected before the pipeline starts, so no early state change, channel or request for the
  // pacer is missed.
  connect(webrtc, "notify::ice-gathering-state", on_gathering_notify, handler);
  connect(webrtc, "notify::connection-state", on_connection_notify, handler);
  connect(webrtc, "on-data-channel", on_data_channel_signal, handler);
  g_signal_connect_data(webrtc, "request-aux-sender", G_CALLBACK(on_request_aux_sender),
                        new std::shared_ptr<LinkFeedback>(peer->feedback), drop_feedback, GConnectFlags{});
  gst::BusPtr bus(gst_pipeline_get_bus(GST_PIPELINE(peer->pipeline.get())));
  gst_bus_set_sync_handler(bus.get(), on_bus_message, new HandlerRef(handler), drop_bus_handler);

  // Only an outright failure counts; a live pipeline may well answer that the change is still
  // under way or needs no preroll.
  if (gst_element_set_state(peer->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return rt::Error("パイプラインを開始できません");
  }
  return peer;
}

// Runs the three steps in the order WebRTC demands: apply the offer, create the answer, set it as
// the local description. Each waits for the one before and the first error ends the exchange.
// `peer` is held by reference, so the caller must keep it until the task ends.
rt::Task<rt::Result<void>> negotiate(const PeerRef& peer, gst::SdpMessagePtr offer) {
  gst::SessionDescriptionPtr remote(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, offer.release()));
  auto applied = co_await call_with_promise(peer->webrtc, "set-remote-description", remote.get());
  if (!applied) {
    co_return applied.error().context("offer の適用");
  }
  auto created = co_await call_with_promise(peer->webrtc, "create-answer", nullptr);
  if (!created) {
    co_return std::move(created).error();
  }
  GstWebRTCSessionDescription* raw_answer = nullptr;
  if (created->reply) {
    // Yields a copy that `made` frees; without an "answer" field the pointer stays null and is
    // caught below.
    gst_structure_get(created->reply.get(), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw_answer, nullptr);
  }
  gst::SessionDescriptionPtr made(raw_answer);
  if (!made || made->sdp == nullptr) {
    co_return rt::Error("answer を作れませんでした");
  }
  // The answer takes a detour through text so that `shape_answer` can adjust it; the reparsed
  // result, not webrtcbin's own, becomes the local description.
  std::string text = shape_answer(gst::sdp_text(made->sdp), peer->offer);
  GstSDPMessage* shaped = nullptr;
  if (gst_sdp_message_new_from_text(text.c_str(), &shaped) != GST_SDP_OK || shaped == nullptr) {
    // A failed parse may still leave a message behind, which this handle frees; a null one is left
    // alone.
    gst::SdpMessagePtr drop(shaped);
    co_return rt::Error("answer を作れませんでした");
  }
  // Takes over `shaped`, which must not be freed separately from here on.
  gst::SessionDescriptionPtr answer(gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, shaped));
  auto set = co_await call_with_promise(peer->webrtc, "set-local-description", answer.get());
  if (!set) {
    co_return std::move(set).error();
  }
  co_return rt::ok();
}

std::optional<std::string> local_description(const Peer& peer) {
  GstWebRTCSessionDescription* raw = nullptr;
  // Returns a copy owned by `desc`, or null as long as no local description is set.
  g_object_get(peer.webrtc, "local-description", &raw, nullptr);
  gst::SessionDescriptionPtr desc(raw);
  if (!desc || desc->sdp == nullptr) {
    return std::nullopt;
  }
  return gst::sdp_text(desc->sdp);
}

rt::Result<void> GstTrack::write(const capture::h264::SampleRef& s) {
  const auto& bytes = *s->data;
  auto* keep = new capture::h264::SampleRef(s);  // the buffer shares the bytes; no copy
  // The memory's destroy function drops the sample reference, possibly on another thread long
  // after this call. The read-only flag is what allows the const_cast: an element that wants to
  // write must copy first.
  GstMemory* mem = gst_memory_new_wrapped(
      GST_MEMORY_FLAG_READONLY, const_cast<std::uint8_t*>(bytes.data()), bytes.size(), 0, bytes.size(), keep,
      [](gpointer p) { delete static_cast<capture::h264::SampleRef*>(p); });
  GstBuffer* buf = gst_buffer_new();
  gst_buffer_append_memory(buf, mem);
  // RTP time follows the clock: webrtcbin's sink waits for each buffer's
  // running time, so summed durations (an encoder's first sample after idling
  // lasts the whole idle time) would hold every later packet back.
  GstClockTime now = gst_element_get_current_running_time(peer.appsrc);
  // Without a valid running time, as before the pipeline has a clock, the count starts at 0.
  GstClockTime pts = GST_CLOCK_TIME_IS_VALID(now) ? now : 0;
  // Keeps the times strictly rising: if the last was 5000000 and the clock still says so, this one
  // gets 5000001. `last_pts` has no lock, so samples must be written one at a time.
  if (peer.last_pts && pts <= *peer.last_pts) {
    pts = *peer.last_pts + 1;
  }
  peer.last_pts = pts;
  // At least 1 ms (1000000 ns), so a sample with a zero or negative duration still gets a positive
  // one.
  auto duration = static_cast<GstClockTime>(std::max<std::int64_t>(s->duration.count(), 1000000));
  GST_BUFFER_PTS(buf) = pts;
  // Decoding and display time are the same, which fits a stream whose pictures are not reordered.
  GST_BUFFER_DTS(buf) = pts;
  GST_BUFFER_DURATION(buf) = duration;
  // Marks the picture as depending on earlier ones; an unmarked buffer counts as a keyframe.
  if (!s->keyframe) {
    GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
  }
  // Takes over the buffer even when it fails, so there is nothing to release on an error. After
  // `shutdown` it returns a flushing result, which becomes the error below.
  GstFlowReturn r = gst_app_src_push_buffer(GST_APP_SRC(peer.appsrc), buf);
  if (r != GST_FLOW_OK) {
    return rt::errorf("映像を書けません: {}", gst_flow_get_name(r));
  }
  return rt::ok();
}

}  // namespace rtc
