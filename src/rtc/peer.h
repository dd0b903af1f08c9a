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

// Writes the playout-delay extension (minimum 0, maximum 0: play at once)
// with one-byte header id `ext_id` into every RTP packet `payloader` sends;
// GStreamer 1.22 has no writer of its own for it.
void add_playout_delay_writer(GstElement* payloader, int ext_id);

// Builds the pipeline and starts it (blocking; call on the blocking pool).
rt::Result<PeerRef> build_peer(std::string id, const OfferInfo& offer, std::shared_ptr<Handler> handler,
                               const Options& options);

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
