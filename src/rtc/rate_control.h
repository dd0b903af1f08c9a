#pragma once
// The sending rate of one phone's stream, from what its receiver tells us:
// the loss of its RTCP receiver reports, the arrival times of transport-wide
// congestion-control feedback, and its own estimate (REMB) where it sends one.
// Pure logic on explicit times, so it is tested with a made-up link.
//
//   RateControl rc(limits_for(ceiling), now);
//   rc.on_transport_feedback(packets, now);   // every feedback, ~every 50-100 ms
//   rc.on_receiver_report(lost, jitter, now); // every receiver report
//   encoder_limit = rc.target(); pacer = rc.pacing();
//
// A queue building up on the way (packets arriving later and later against
// their send times) or loss above a tenth lowers the rate to what arrived; a
// clear path raises it, quickly until the first sign of a limit, then slowly
// near the rate the link was found to carry. The rate is raised only while the
// stream uses it: a still screen proves nothing about the link.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>

namespace rtc {

using RateClock = std::chrono::steady_clock;
using RateTime = RateClock::time_point;

// Bits per second.
struct RateLimits {
  std::uint32_t floor = 0;
  std::uint32_t start = 0;
  std::uint32_t ceiling = 0;
};

// The lowest rate worth sending a screen at, and where a stream starts when
// nothing is known of the link yet: low enough that its first keyframe passes
// a 2 Mbit/s link, high enough that a fast one is found within a second or two.
inline constexpr std::uint32_t FLOOR_BIT_RATE = 250'000;
inline constexpr std::uint32_t START_BIT_RATE = 1'500'000;

// The limits under an encoder's ceiling (bits per second, 0: none told).
RateLimits limits_for(std::uint32_t ceiling);

// One RTP packet as transport-wide feedback reports it, in sequence order.
struct PacketReport {
  std::chrono::microseconds sent{};  // our clock, when it left
  std::optional<std::chrono::microseconds> arrived;  // the receiver's clock; none: lost
  std::uint32_t size = 0;  // bytes
};

// How the pacer lets packets out: `burst` bytes at once, then at `rate`.
struct Pacing {
  std::uint64_t rate = 0;  // bits per second
  std::uint32_t burst = 0;  // bytes
};

class RateControl {
 public:
  RateControl(RateLimits limits, RateTime now);

  // A receiver report's block for our stream: the fraction lost since the
  // report before (0 to 1) and the interarrival jitter in milliseconds.
  void on_receiver_report(double fraction_lost, double jitter_ms, RateTime now);
  // The packets one transport-wide feedback reports.
  void on_transport_feedback(std::span<const PacketReport> packets, RateTime now);
  // The receiver's own estimate of what reaches it (REMB), bits per second.
  void on_remb(std::uint64_t bit_rate, RateTime now);

  // What the encoder may produce, within the limits.
  std::uint32_t target() const { return target_; }
  Pacing pacing() const;

  // What the last reports said, for the log: "1500 kbps (lost 0.0 %, queue 3 ms, arrived 1480 kbps)".
  std::string describe() const;

  // Tuning, in one place. Delays in milliseconds, fractions of one.
  static constexpr double OVERUSE_QUEUE_MS = 30;  // a queue this long on the way lowers the rate
  static constexpr double CLEAR_QUEUE_MS = 10;    // under this the path is clear
  static constexpr double GROWING_QUEUE_MS_PER_S = 20;  // a queue over the clear mark growing this fast lowers it too
  // Feedbacks in a row that must show the queue: one big picture, or a
  // receiver that was late to note arrivals, is not a link that is full.
  static constexpr int OVERUSE_FEEDBACKS = 3;
  static constexpr double HIGH_LOSS = 0.10;
  static constexpr double LOW_LOSS = 0.02;
  static constexpr double HIGH_JITTER_MS = 40;    // receiver reports without feedback: hold
  static constexpr double BACK_OFF = 0.85;        // of what arrived, after a queue built up
  static constexpr double APP_LIMITED = 0.3;      // of the target: a stream using less does not raise it
  static constexpr double HEADROOM = 2.5;         // the target over what arrives, at most
  static constexpr double FAST_GROWTH = 1.0;      // per second, until a limit is found
  static constexpr double SLOW_GROWTH = 0.08;     // per second, near the rate found
  static constexpr double PACING_FACTOR = 1.5;    // the pacer's rate against the target
  static constexpr std::chrono::milliseconds PACING_BURST{40};  // of the target, let out at once
  static constexpr std::chrono::milliseconds DECREASE_GAP{300};  // between two decreases
  static constexpr std::chrono::milliseconds RATE_WINDOW{500};   // what arrived is counted over this
  static constexpr std::chrono::seconds BASE_DELAY_WINDOW{10};   // the shortest trip is looked for this far back

 private:
  void decrease_to(double bit_rate, RateTime now);
  void increase(RateTime now);
  double arrived_rate() const;  // bits per second over the last window, 0 when unknown
  double queue_growth() const;  // milliseconds per second over the last feedbacks
  double sent_rate() const;     // bits per second the reported packets left at, over the last window

  RateLimits limits_;
  std::uint32_t target_ = 0;
  RateTime last_update_;
  std::optional<RateTime> last_decrease_;
  // The rate that arrived when a limit was last found (a queue or loss).
  std::optional<double> link_rate_;
  std::optional<double> remb_;
  bool have_feedback_ = false;

  // Trip times (arrival - send, the two clocks' offset included) of the last
  // seconds, kept as a rising run so the front is the window's minimum.
  std::deque<std::pair<RateTime, std::int64_t>> base_trip_;
  double queue_ms_ = 0;
  // The queue of the last feedbacks, to see it grow before it is long.
  std::deque<std::pair<RateTime, double>> queue_history_;
  double loss_ = 0;
  double jitter_ms_ = 0;
  int overuse_streak_ = 0;
  // Received packets by their arrival time (microseconds) and size, and all
  // reported packets by their send time.
  std::deque<std::pair<std::int64_t, std::uint32_t>> arrivals_;
  std::deque<std::pair<std::int64_t, std::uint32_t>> sends_;
};

}  // namespace rtc
