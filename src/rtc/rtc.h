#pragma once
// The WebRTC peers of the phones: at most one send-only H.264 peer connection
// per phone, answering the phone's complete offer with one complete answer.
//
//   auto rtc = std::make_shared<rtc::Rtc>(capture);          // once, at start-up
//   auto sdp = co_await rtc->answer(phone_id, offer, to_hub); // per "webrtc-offer"
//   co_await rtc->close(phone_id);                           // when the phone leaves
//
// Messages of the phone's data channels (other than keyframe requests) go to
// `to_hub` unchanged. Each successful answer starts a connection task that
// waits up to 15 s for the connection, streams the encoder's samples and
// tears the connection down at the end.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/capture.h"
#include "rt/async_mutex.h"
#include "rt/channel.h"
#include "rt/error.h"
#include "rt/json.h"
#include "rt/runtime.h"
#include "rt/watch.h"

namespace rtc {

// The standard peer connection states.
enum class PeerState { New, Connecting, Connected, Disconnected, Failed, Closed };
std::string_view state_name(PeerState s);

struct Options {
  // Extra addresses the ICE agent offers as host candidates (loopback tests
  // need 127.0.0.1; never added unless asked for).
  std::vector<std::string> local_addresses;
  // How long a peer may take to connect.
  std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(15);
  // How long the answer waits for its own ICE gathering.
  std::chrono::steady_clock::duration gather_limit = std::chrono::seconds(3);

  // QUILLMAR_RTC_LOOPBACK=1 adds 127.0.0.1 to `local_addresses`.
  static Options from_env();
};

// One phone's peer connection (defined in peer.h; shared by the map and the
// connection task).
struct Peer;
using PeerRef = std::shared_ptr<Peer>;

class Rtc : public std::enable_shared_from_this<Rtc> {
 public:
  // Make it with std::make_shared: connection tasks hold weak references.
  explicit Rtc(capture::Capture capture, Options options = Options::from_env());
  ~Rtc();
  Rtc(const Rtc&) = delete;
  Rtc& operator=(const Rtc&) = delete;

  // Closes the phone's earlier peer, then answers `offer` (a complete SDP offer
  // with its candidates) with a complete SDP answer, or fails with a message
  // meant for the phone (the cause chain is for the log).
  rt::Task<rt::Result<std::string>> answer(std::string id, std::string offer, rt::Sender<rt::Json> to_hub);

  // Removes and closes the phone's peer, if any. Nothing is logged.
  rt::Task<void> close(std::string id);

  // Whether the phone has a peer right now.
  rt::Task<bool> has_peer(std::string id);

  const capture::Capture& capture() const { return capture_; }
  const Options& options() const { return options_; }

  // The rate one phone's link carries (none: the phone is gone); the encoder
  // runs at the lowest of them, so no phone gets more than its link takes.
  void set_link_rate(std::uint64_t link, std::optional<std::uint32_t> bit_rate);

 private:
  friend rt::Task<void> connection_task(std::weak_ptr<Rtc> rtc, PeerRef peer, rt::WatchReceiver<PeerState> state,
                                       rt::WatchReceiver<capture::h264::SampleRef> samples, capture::Capture capture);

  capture::Capture capture_;
  Options options_;
  rt::AsyncLocked<std::map<std::string, PeerRef>> peers_;
  std::mutex rates_mu_;  // taken on GStreamer's threads too
  std::map<std::uint64_t, std::uint32_t> rates_;  // by the peer's link number
  std::uint64_t next_link_ = 0;
};

// "{count} (mDNS {count})": the candidate lines of an SDP and how many of
// them carry an mDNS host name.
std::string candidate_summary(std::string_view sdp);

// Whether the connection reaches "connected" within `limit`; "failed" or
// "closed" answer false at once, "disconnected" keeps waiting.
rt::Task<bool> wait_connected(rt::WatchReceiver<PeerState>& state, std::chrono::steady_clock::duration limit);

}  // namespace rtc
