#pragma once
// What one phone's receiver says about the link, read from the RTP session of
// its peer connection: receiver reports (loss, jitter), REMB and
// transport-wide congestion-control feedback. Picture-loss reports are left
// to the page, which asks for a keyframe on its data channel. It keeps the
// rate control of that phone's stream, tells the owner each new target, and
// gives the pacer its pace. Called on GStreamer's threads; one lock inside.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gst/gst.h>

#include "rtc/rate_control.h"

namespace rtc {

class LinkFeedback {
 public:
  struct Hooks {
    std::function<void(std::uint32_t bit_rate)> on_target;  // each change of the target
  };

  LinkFeedback(std::string id, std::uint32_t ssrc, RateLimits limits, Hooks hooks);

  // One RTCP compound packet the session received (already decrypted).
  void on_rtcp(GstBuffer* rtcp);
  // The session's "RTPTWCCPackets" structure: the packets one transport-wide
  // feedback reported.
  void on_twcc_packets(const GstStructure* packets);

  // For the tests and the log.
  void on_receiver_report(double fraction_lost, double jitter_ms);
  void on_transport_feedback(const std::vector<PacketReport>& packets);

  // The pacer held a packet back this long (the longest since the last
  // log line is shown there: what pacing costs a picture).
  void note_pacing_wait(std::chrono::nanoseconds wait);

  std::uint32_t target() const { return target_.load(); }
  Pacing pacing() const { return {pace_rate_.load(), pace_burst_.load()}; }
  std::uint32_t ssrc() const { return ssrc_; }

 private:
  // With `mu_` held: publishes what changed.
  void publish(std::unique_lock<std::mutex>& lock);

  const std::string id_;
  const std::uint32_t ssrc_;
  Hooks hooks_;
  std::mutex mu_;
  RateControl control_;
  std::optional<RateTime> last_log_;
  std::atomic<std::uint32_t> target_;
  std::atomic<std::uint64_t> pace_rate_;
  std::atomic<std::uint32_t> pace_burst_;
  std::atomic<std::int64_t> longest_wait_ns_{0};
};

// The packets of an "RTPTWCCPackets" structure (local-ts, remote-ts, size,
// lost), in the order given; packets without a send time are left out.
std::vector<PacketReport> twcc_packets(const GstStructure* packets);

// What one RTCP compound packet holds for the stream `ssrc`.
struct RtcpReport {
  std::optional<double> fraction_lost;  // of its receiver report block
  std::optional<double> jitter_ms;
  std::optional<std::uint64_t> remb;  // bits per second
};
RtcpReport read_rtcp(GstBuffer* rtcp, std::uint32_t ssrc);

}  // namespace rtc
