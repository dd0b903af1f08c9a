#pragma once
// The encoder thread's decisions as plain functions of time, so they can be
// driven by a made-up clock: when to wait, what to encode, sample durations
// and the statistics window.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/common/shared.h"

namespace capture::h264 {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Latency over completeness: only the newest picture waits; it goes out from
// 2 ms before its deadline (one interval after the previous encode). When the
// grab loop sends nothing, nothing is encoded: the screen is still, and the
// grab loop itself sends the picture again now and then.
class Pacer {
 public:
  static constexpr std::chrono::milliseconds EARLY{2};
  static constexpr std::chrono::milliseconds IDLE_WAIT{200};

  Pacer(std::chrono::nanoseconds interval, TimePoint now) : interval_(interval), deadline_(now) {}

  // How long to wait for a picture before the next turn (never negative).
  std::chrono::nanoseconds wait_limit(TimePoint now) const;

  struct Turn {
    std::optional<EncInput> encode;  // the picture to encode now
    bool request_keyframe = false;   // nobody watches: the next encode starts fresh
  };
  // One turn after the wait: `newest` is the newest picture that arrived (older
  // ones already dropped), `watched` whether the sample channel has receivers.
  Turn turn(TimePoint now, std::optional<EncInput> newest, bool watched);

  bool has_pending() const { return pending_.has_value(); }
  TimePoint deadline() const { return deadline_; }

 private:
  std::chrono::nanoseconds interval_;
  TimePoint deadline_;
  std::optional<EncInput> pending_;
};

// The duration of a sample published at `now` after one published at `last`:
// never below 1 ms.
std::chrono::nanoseconds sample_duration(TimePoint now, TimePoint last);

// Whether Annex-B bytes hold an IDR slice (a NAL unit of type 5).
bool contains_idr(const std::vector<std::uint8_t>& data);

// Published frames, their encode times and bytes over a window of 5 s.
class Metrics {
 public:
  explicit Metrics(TimePoint now) : window_start_(now) {}
  void add(double encode_ms, std::uint64_t bytes);
  // After each encode: the statistics line when 5 s have passed and a frame
  // was published; the window restarts once 5 s have passed, logged or not.
  std::optional<std::string> tick(TimePoint now, std::string_view encoder_name);

 private:
  TimePoint window_start_;
  std::uint32_t frames_ = 0;
  double encode_ms_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace capture::h264
