#pragma once
// A failure that repeats at every try (a display that is gone, an encoder
// that cannot start): when to try again, doubling the wait from `first` up
// to `most`, and whether a try's outcome is news worth a log line (the failure
// began or its cause changed, or it ended), so a lasting failure is logged once
// per change instead of once per try.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace rt {

class Retry {
 public:
  using Clock = std::chrono::steady_clock;

  // With no wait (the defaults), every try is due: only the logging applies.
  explicit Retry(Clock::duration first = {}, Clock::duration most = {}) : first_(first), most_(most) {}

  // A try failed at `now` for `cause`; true when the log should say so.
  bool failed(std::string_view cause, Clock::time_point now) {
    delay_ = failing_ ? std::min(std::max(delay_ * 2, first_), most_) : first_;
    next_ = now + delay_;
    const bool news = !failing_ || cause != cause_;
    count_ = news ? 1 : count_ + 1;
    failing_ = true;
    cause_ = cause;
    return news;
  }

  // A try worked; true when it ends a failure.
  bool succeeded() {
    const bool ended = failing_;
    failing_ = false;
    cause_.clear();
    delay_ = {};
    count_ = 0;
    return ended;
  }

  // Whether a try may be made at `now`.
  bool due(Clock::time_point now) const { return !failing_ || now >= next_; }
  bool failing() const { return failing_; }
  // Failed tries since the failure began or its cause last changed (read it
  // before the try that may end it or change its cause).
  std::uint64_t count() const { return count_; }
  // The wait before the next try after the last failure.
  Clock::duration delay() const { return delay_; }

 private:
  Clock::duration first_;
  Clock::duration most_;
  Clock::duration delay_{};
  Clock::time_point next_{};
  bool failing_ = false;
  std::uint64_t count_ = 0;
  std::string cause_;
};

}  // namespace rt
