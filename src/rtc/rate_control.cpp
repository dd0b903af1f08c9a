#include "rtc/rate_control.h"

#include <algorithm>

#include <fmt/format.h>

namespace rtc {

namespace {

using std::chrono::duration;
using std::chrono::microseconds;

double seconds_between(RateTime a, RateTime b) { return duration<double>(b - a).count(); }

}  // namespace

RateLimits limits_for(std::uint32_t ceiling) {
  RateLimits l;
  l.ceiling = ceiling;
  l.floor = std::min(FLOOR_BIT_RATE, ceiling);
  l.start = std::min(START_BIT_RATE, ceiling);
  return l;
}

RateControl::RateControl(RateLimits limits, RateTime now)
    : limits_(limits), target_(std::clamp(limits.start, limits.floor, limits.ceiling)), last_update_(now) {}

namespace {

// Bits per second over the window that ends at the newest entry.
double rate_over(const std::deque<std::pair<std::int64_t, std::uint32_t>>& entries, std::chrono::microseconds window) {
  if (entries.empty()) {
    return 0;
  }
  const std::int64_t latest = entries.back().first;
  std::uint64_t bytes = 0;
  for (auto it = entries.rbegin(); it != entries.rend() && it->first > latest - window.count(); ++it) {
    bytes += it->second;
  }
  // Over the whole window, even before one has passed: a burst's few
  // milliseconds tell the link's speed, not what it carries.
  return static_cast<double>(bytes) * 8 * 1e6 / static_cast<double>(window.count());
}

void keep_window(std::deque<std::pair<std::int64_t, std::uint32_t>>& entries, std::chrono::microseconds window) {
  if (!entries.empty()) {
    const std::int64_t from = entries.back().first - 2 * window.count();
    while (entries.front().first < from) {
      entries.pop_front();
    }
  }
}

}  // namespace

double RateControl::arrived_rate() const { return rate_over(arrivals_, RATE_WINDOW); }

double RateControl::sent_rate() const { return rate_over(sends_, RATE_WINDOW); }

double RateControl::queue_growth() const {
  if (queue_history_.size() < 4) {
    return 0;
  }
  // Least squares over the feedbacks of the last half second.
  const RateTime t0 = queue_history_.front().first;
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [t, q] : queue_history_) {
    const double x = seconds_between(t0, t);
    n += 1;
    sx += x;
    sy += q;
    sxx += x * x;
    sxy += x * q;
  }
  const double d = n * sxx - sx * sx;
  return d > 0 ? (n * sxy - sx * sy) / d : 0;
}

void RateControl::decrease_to(double bit_rate, RateTime now) {
  if (last_decrease_ && now - *last_decrease_ < DECREASE_GAP) {
    return;  // the last decrease has not reached the reports yet
  }
  const double arrived = arrived_rate();
  link_rate_ = arrived > 0 ? arrived : bit_rate;
  last_decrease_ = now;
  const double lowered = std::min<double>(bit_rate, target_);
  target_ = static_cast<std::uint32_t>(std::clamp<double>(lowered, limits_.floor, limits_.ceiling));
}

void RateControl::increase(RateTime now) {
  const double dt = std::min(seconds_between(last_update_, now), 0.2);
  if (dt <= 0) {
    return;
  }
  double next = target_;
  if (have_feedback_) {
    const double arrived = arrived_rate();
    if (arrived < APP_LIMITED * target_) {
      return;  // the stream does not use what it has: nothing proves the link takes more
    }
    const bool near_limit = link_rate_ && target_ < 1.5 * *link_rate_;
    next = target_ * (1 + (near_limit ? SLOW_GROWTH : FAST_GROWTH) * dt);
    // Headroom over what the stream uses, for the pictures that need more
    // than its mean (a scroll, a new window), not a rate nothing has shown.
    next = std::min(next, std::max<double>(target_, HEADROOM * arrived + 250'000));
  } else {
    next = target_ * (1 + SLOW_GROWTH * dt);
  }
  if (remb_) {
    next = std::min(next, std::max<double>(*remb_, limits_.floor));
  }
  target_ = static_cast<std::uint32_t>(std::clamp<double>(std::max<double>(next, target_), limits_.floor, limits_.ceiling));
}

void RateControl::on_transport_feedback(std::span<const PacketReport> packets, RateTime now) {
  if (packets.empty()) {
    return;
  }
  have_feedback_ = true;
  std::size_t lost = 0;
  double queue_sum = 0;
  std::size_t received = 0;
  for (const auto& p : packets) {
    sends_.emplace_back(p.sent.count(), p.size);
    if (!p.arrived) {
      ++lost;
      continue;
    }
    const std::int64_t trip = (*p.arrived - p.sent).count();
    while (!base_trip_.empty() && base_trip_.back().second >= trip) {
      base_trip_.pop_back();
    }
    base_trip_.emplace_back(now, trip);
    while (base_trip_.front().first < now - BASE_DELAY_WINDOW) {
      base_trip_.pop_front();
    }
    queue_sum += static_cast<double>(trip - base_trip_.front().second) / 1000.0;
    ++received;
    arrivals_.emplace_back(p.arrived->count(), p.size);
  }
  keep_window(arrivals_, RATE_WINDOW);
  keep_window(sends_, RATE_WINDOW);
  if (received > 0) {
    queue_ms_ = queue_sum / static_cast<double>(received);
    queue_history_.emplace_back(now, queue_ms_);
    while (queue_history_.front().first < now - RATE_WINDOW) {
      queue_history_.pop_front();
    }
  }
  loss_ = 0.7 * loss_ + 0.3 * static_cast<double>(lost) / static_cast<double>(packets.size());

  const bool queued =
      queue_ms_ > OVERUSE_QUEUE_MS || (queue_ms_ > CLEAR_QUEUE_MS && queue_growth() > GROWING_QUEUE_MS_PER_S);
  overuse_streak_ = queued ? overuse_streak_ + 1 : 0;
  if (loss_ > HIGH_LOSS) {
    decrease_to(target_ * (1 - 0.5 * loss_), now);
  } else if (overuse_streak_ >= OVERUSE_FEEDBACKS) {
    // A full link carries less than it is given, or all the stream sends:
    // what is sent must fall under what arrives. An encoder that sends more
    // than its rate (its VBV lets it, headers come on top) is lowered by as
    // much more. A stream that sends much less than its rate only queues its
    // bursts: lower it a step.
    const double arrived = arrived_rate();
    const double sent = sent_rate();
    const bool link_limited = arrived >= 0.5 * target_ || sent > 1.2 * arrived;
    if (link_limited && arrived > 0) {
      // (At most so much: a keyframe's burst in the window is not the encoder's habit.)
      const double overspent = sent > target_ ? std::max(target_ / sent, 0.6) : 1.0;
      decrease_to(BACK_OFF * arrived * overspent, now);
    } else {
      decrease_to(BACK_OFF * target_, now);
    }
  } else if (!queued && queue_ms_ < CLEAR_QUEUE_MS && loss_ < LOW_LOSS) {
    increase(now);
  }
  last_update_ = now;
}

void RateControl::on_receiver_report(double fraction_lost, double jitter_ms, RateTime now) {
  jitter_ms_ = jitter_ms;
  if (fraction_lost > HIGH_LOSS) {
    decrease_to(target_ * (1 - 0.5 * fraction_lost), now);
  } else if (!have_feedback_) {
    // Reports alone (about one a second): loss and jitter are all there is.
    if (fraction_lost < LOW_LOSS && jitter_ms < HIGH_JITTER_MS) {
      const double dt = std::min(seconds_between(last_update_, now), 1.5);
      double next = target_ * (1 + SLOW_GROWTH * dt);
      if (remb_) {
        next = std::min(next, std::max<double>(*remb_, limits_.floor));
      }
      target_ = static_cast<std::uint32_t>(std::clamp<double>(std::max<double>(next, target_), limits_.floor, limits_.ceiling));
    }
    loss_ = fraction_lost;
    last_update_ = now;
  }
}

void RateControl::on_remb(std::uint64_t bit_rate, RateTime now) {
  (void)now;
  remb_ = static_cast<double>(bit_rate);
  if (*remb_ < target_) {
    target_ = static_cast<std::uint32_t>(std::clamp<double>(*remb_, limits_.floor, limits_.ceiling));
  }
}

Pacing RateControl::pacing() const {
  Pacing p;
  p.rate = static_cast<std::uint64_t>(target_ * PACING_FACTOR);
  p.burst = static_cast<std::uint32_t>(std::uint64_t{target_} * PACING_BURST.count() / 1000 / 8);
  return p;
}

std::string RateControl::describe() const {
  return fmt::format("{} kbps (lost {:.1f} %, queue {:.0f} ms, arrived {:.0f} kbps, jitter {:.0f} ms)", target_ / 1000,
                     100 * loss_, queue_ms_, arrived_rate() / 1000, jitter_ms_);
}

}  // namespace rtc
