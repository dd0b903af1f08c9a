#pragma once
// One phone's peer connection on GStreamer: appsrc ! rtph264pay ! capsfilter
// ! webrtcbin, send-only H.264 with one payload type taken from the offer,
// bundled on one transport. The event handler is shared with webrtcbin's
// signal closures; its callbacks only touch channels and the keyframe flag.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture/capture.h"
#include "rt/channel.h"
#include "rt/error.h"
#include "rt/json.h"
#include "rt/runtime.h"
#include "rt/watch.h"
#include "rtc/feedback.h"
#include "rtc/gst.h"
#include "rtc/rtc.h"
#include "rtc/sdp.h"

namespace rtc {

struct Handler {
  std::string id;
  capture::Capture capture;
  rt::Sender<std::monostate> gathered;  // capacity 1
  rt::Watch<PeerState> state{PeerState::New};
  rt::Sender<rt::Json> to_hub;
  rt::Executor executor;  // where data-channel tasks run
  std::atomic<bool> finished{false};

  void on_gathering_complete() const;
  void on_connection_state(PeerState s);
  void on_data_channel(GstWebRTCDataChannel* channel) const;
  // The pipeline is gone: "closed" is the last state, and the state channel
  // closes.
  void finish();
};

struct Peer {
  std::string id;
  std::shared_ptr<Handler> handler;
  OfferInfo offer;
  std::uint32_t ssrc = 0;
  gst::ElementPtr pipeline;
  GstElement* webrtc = nullptr;  // owned by `pipeline`
  GstElement* appsrc = nullptr;  // owned by `pipeline`
  // Payload types of the video section our answer accepted.
  std::vector<std::uint8_t> answered;
  // Running time of the last sample written (each later one is later).
  std::optional<GstClockTime> last_pts;
  // What the phone's receiver reports, and the rate and pace made of it
  // (shared with the pacer element and the RTP session's signal).
  std::shared_ptr<LinkFeedback> feedback;
  std::uint64_t link = 0;  // its number among the phones' link rates (Rtc::set_link_rate)

  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  // A peer that was never shut down stops its pipeline here (blocking).
  ~Peer();

  // Gives elements made during negotiation (webrtcbin's RTP sessions) the
  // pipeline's latency, which their sender reports need. Blocking.
  void recalculate_latency();

  // Stops the pipeline; safe to call twice and from any thread. Blocking.
  void shutdown();

 private:
  std::once_flag shutdown_once_;
};

// The header extensions written into every RTP packet the payloader sends,
// by their one-byte ids: playout delay (minimum 0, maximum 0: play at once;
// GStreamer 1.22 has no writer of its own for it) and the place of the
// transport-wide sequence number, which the RTP session fills in.
struct HeaderExtensions {
  std::optional<int> playout_delay;
  std::optional<int> transport_cc;
};
void add_header_extension_writer(GstElement* payloader, HeaderExtensions ids);

// Builds the pipeline and starts it (blocking; call on the blocking pool).
// `feedback` gets what the phone's receiver reports.
rt::Result<PeerRef> build_peer(std::string id, const OfferInfo& offer, std::shared_ptr<Handler> handler,
                               const Options& options, std::shared_ptr<LinkFeedback> feedback);

// Hands the RTCP the RTP session receives to the peer's feedback; after
// negotiation, when the session exists. Blocking.
rt::Result<void> watch_receiver_reports(Peer& peer);

// Applies the offer, creates the answer and sets it as the local description.
rt::Task<rt::Result<void>> negotiate(const PeerRef& peer, gst::SdpMessagePtr offer);

// The local description's text, or nothing before it is set.
std::optional<std::string> local_description(const Peer& peer);

// The track `stream` writes to.
struct GstTrack {
  Peer& peer;

  rt::Result<std::vector<std::uint8_t>> codecs() const { return peer.answered; }
  std::vector<std::uint32_t> ssrcs() const { return {peer.ssrc}; }
  rt::Result<void> write(const capture::h264::SampleRef& s);
};

}  // namespace rtc
