#include "rtc/rate_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace rtc {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

constexpr std::uint32_t CEILING = 8'000'000;

// A link of `capacity` bits per second behind a drop-tail queue of
// `queue_bytes` (what `tc ... tbf` makes), carrying a 60 fps stream at the
// controller's target, paced as it says; the receiver's clock runs from
// another origin and its feedback comes every 100 ms, as Chromium's does.
struct Link {
  double capacity;
  double queue_bytes;
  double frame_share = 1.0;  // of the target the encoder really produces (a still screen: small)
  int keyframe_every = 300;  // pictures (a phone asks for one after a loss)
  double arrival_noise_ms = 0;  // late by up to this (a busy receiver noting arrivals)

  struct Result {
    std::vector<std::uint32_t> targets;  // each second's last
    std::size_t lost_after_first_seconds = 0;
    std::size_t lost = 0;
    double queue_ms_late = 0;  // the mean wait in the link's queue after the first seconds
  };

  Result run(RateControl& rc, RateTime t0, int seconds, int settle_seconds = 3) const {
    Result r;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> noise(0, arrival_noise_ms * 1000);
    double queue_sum = 0;
    std::size_t queue_count = 0;
    const microseconds remote_origin = 987'654'321us;
    double link_free_us = 0;  // when the link has sent all it was given
    double pace_free_us = 0;  // when the pacer lets the next packet out
    double bucket = 0;        // bytes the pacer may let out at once
    double vbv_debt = 0;      // what a keyframe took beyond its share
    std::vector<PacketReport> pending;
    std::vector<double> pending_arrival;
    double next_feedback_us = 100'000;
    const double frame_us = 1e6 / 60;
    for (int f = 0; f < seconds * 60; ++f) {
      const double frame_at = f * frame_us;
      // Feedback for what arrived before this frame.
      while (next_feedback_us <= frame_at) {
        std::vector<PacketReport> report;
        std::vector<PacketReport> keep;
        std::vector<double> keep_arrival;
        for (std::size_t i = 0; i < pending.size(); ++i) {
          if (pending_arrival[i] <= next_feedback_us) {
            report.push_back(pending[i]);
          } else {
            keep.push_back(pending[i]);
            keep_arrival.push_back(pending_arrival[i]);
          }
        }
        pending = std::move(keep);
        pending_arrival = std::move(keep_arrival);
        rc.on_transport_feedback(report, t0 + microseconds(static_cast<std::int64_t>(next_feedback_us)));
        next_feedback_us += 100'000;
      }
      if (f % 60 == 0 && f > 0) {
        r.targets.push_back(rc.target());
      }
      const bool late = frame_at >= settle_seconds * 1e6;
      const bool keyframe = f % keyframe_every == 0;
      // A keyframe as large as the encoder's VBV lets it be, 100 ms of the
      // rate, which the next pictures pay back (at most half of each).
      const double normal = rc.target() / 8.0 / 60 * frame_share;
      double bytes = normal;
      if (keyframe) {
        bytes = rc.target() / 8.0 * 0.100;
        vbv_debt += bytes - normal;
      } else {
        const double paid = std::min(vbv_debt, normal / 2);
        bytes -= paid;
        vbv_debt -= paid;
      }
      const Pacing pacing = rc.pacing();
      bucket = std::min<double>(bucket + (frame_us * 1e-6) * pacing.rate / 8, pacing.burst);
      while (bytes > 0) {
        const double size = std::min(bytes, 1200.0);
        bytes -= size;
        double sent = std::max(frame_at, pace_free_us);
        if (bucket >= size) {
          bucket -= size;
        } else {
          sent = std::max(sent, pace_free_us) + size * 8 / pacing.rate * 1e6;
          pace_free_us = sent;
        }
        const double queued_bytes = std::max(0.0, link_free_us - sent) * capacity / 8 / 1e6;
        PacketReport p;
        p.sent = microseconds(static_cast<std::int64_t>(sent));
        p.size = static_cast<std::uint32_t>(size);
        double arrival = sent + 20'000;
        if (queued_bytes + size > queue_bytes) {
          ++r.lost;
          r.lost_after_first_seconds += late ? 1 : 0;
        } else {
          link_free_us = std::max(link_free_us, sent) + size * 8 / capacity * 1e6;
          arrival = link_free_us + 20'000 + noise(rng);
          p.arrived = microseconds(static_cast<std::int64_t>(arrival)) + remote_origin;
          if (late) {
            queue_sum += (link_free_us - sent) / 1000;
            ++queue_count;
          }
        }
        pending.push_back(p);
        pending_arrival.push_back(arrival);
      }
    }
    r.targets.push_back(rc.target());
    r.queue_ms_late = queue_count > 0 ? queue_sum / static_cast<double>(queue_count) : 0;
    return r;
  }
};

// The links of the weak-link benchmark (tbf with a 32 KB bucket and 50 ms of
// queue): the rate settles under each, no packet is lost once it has, and a
// fast link is found within a few seconds. An encoder may spend more than
// its rate (libx264's VBV lets a picture of noise take a quarter more, and
// headers come on top): what it sends is brought under the link all the same.
TEST(RateControl, SettlesUnderTheLinkAndStopsLosing) {
  struct Case {
    double capacity;
    double spends;  // of its rate, what the encoder sends
    std::uint32_t lowest, highest;  // of the target once settled
  };
  const Case cases[] = {
      {2e6, 1.0, 1'000'000, 2'200'000},  // finding the limit passes it a little, briefly
      {5e6, 1.0, 2'500'000, 5'500'000},
      {20e6, 1.0, CEILING, CEILING},
      {1e9, 1.0, CEILING, CEILING},  // loopback
      {1e6, 1.35, 400'000, 800'000},
      {5e6, 1.35, 2'000'000, 4'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.capacity << " bit/s, spending " << c.spends);
    const RateTime t0 = RateClock::now();
    RateControl rc(limits_for(CEILING), t0);
    const Link link{c.capacity, c.capacity / 8 * 0.05 + 32'000, c.spends};
    auto r = link.run(rc, t0, 20, 5);
    for (std::size_t s = 5; s < r.targets.size(); ++s) {
      EXPECT_GE(r.targets[s], c.lowest) << "second " << s + 1;
      EXPECT_LE(r.targets[s], c.highest) << "second " << s + 1;
    }
    std::string trace;
    for (auto t : r.targets) trace += std::to_string(t / 1000) + " ";
    EXPECT_EQ(r.lost_after_first_seconds, 0u) << r.lost << " lost in all; " << trace;
    EXPECT_LE(r.queue_ms_late, 60);
  }
}

TEST(RateControl, ReceiverReportsAloneMoveTheRateWithinTheBounds) {
  struct Case {
    const char* what;
    double loss;
    double jitter_ms;
    int direction;  // -1 down, 0 held, +1 up
  };
  const Case cases[] = {
      {"heavy loss", 0.30, 5, -1},
      {"some loss", 0.05, 5, 0},
      {"clear", 0.0, 5, +1},
      {"clear but jittery", 0.0, 80, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RateTime t = RateClock::now();
    RateControl rc(limits_for(CEILING), t);
    const std::uint32_t start = rc.target();
    std::uint32_t last = start;
    for (int i = 0; i < 120; ++i) {
      t += 1s;
      rc.on_receiver_report(c.loss, c.jitter_ms, t);
      ASSERT_GE(rc.target(), FLOOR_BIT_RATE);
      ASSERT_LE(rc.target(), CEILING);
      if (c.direction < 0) {
        EXPECT_LE(rc.target(), last);
      } else if (c.direction > 0) {
        EXPECT_GE(rc.target(), last);
      } else {
        EXPECT_EQ(rc.target(), start);
      }
      last = rc.target();
    }
    if (c.direction < 0) {
      EXPECT_EQ(rc.target(), FLOOR_BIT_RATE);  // the floor holds
    } else if (c.direction > 0) {
      EXPECT_EQ(rc.target(), CEILING);  // and so does the ceiling
    }
  }
}

TEST(RateControl, LossInTheFeedbackLowersTheRateOnceUntilTheLowerRateCanShow) {
  RateTime t = RateClock::now();
  RateControl rc(limits_for(CEILING), t);
  const std::uint32_t start = rc.target();
  std::vector<PacketReport> half_lost;
  for (int i = 0; i < 40; ++i) {
    PacketReport p{microseconds(i * 100), std::nullopt, 1200};
    if (i % 2 == 0) {
      p.arrived = microseconds(5'000'000 + i * 100);
    }
    half_lost.push_back(p);
  }
  rc.on_transport_feedback(half_lost, t);
  const std::uint32_t once = rc.target();
  EXPECT_LT(once, start);
  EXPECT_GE(once, start / 2);
  t += 50ms;
  rc.on_transport_feedback(half_lost, t);
  EXPECT_EQ(rc.target(), once) << "a second decrease before the first could show";
  t += RateControl::DECREASE_GAP;
  rc.on_transport_feedback(half_lost, t);
  EXPECT_LT(rc.target(), once);
}

TEST(RateControl, AStillScreenProvesNothingAboutTheLink) {
  const RateTime t0 = RateClock::now();
  RateControl rc(limits_for(CEILING), t0);
  Link link{1e9, 1e9, 0.05, 1'000'000};
  auto r = link.run(rc, t0, 10);
  EXPECT_EQ(r.targets.back(), START_BIT_RATE);
}

// A screen that keeps changing but costs libx264 only half of its rate (text
// that scrolls: the mean is low, a picture now and then needs much more):
// on a clear link it is given room above what it uses.
TEST(RateControl, AStreamUsingHalfItsRateIsGivenRoomOnAClearLink) {
  const RateTime t0 = RateClock::now();
  RateControl rc(limits_for(CEILING), t0);
  Link link{1e9, 1e9, 0.5};
  auto r = link.run(rc, t0, 10);
  EXPECT_GE(r.targets.back(), 2 * START_BIT_RATE);
}

// A screen that changes a little, over a fast link to a receiver that notes
// arrivals up to 40 ms late now and then (a loaded phone): bursts and noise
// are not a full link, the rate stays where it was.
TEST(RateControl, NoisyArrivalsOfALightStreamDoNotSinkTheRate) {
  const RateTime t0 = RateClock::now();
  RateControl rc(limits_for(CEILING), t0);
  Link link{1e9, 1e9, 0.1, 60, 40};
  auto r = link.run(rc, t0, 20);
  EXPECT_GE(*std::min_element(r.targets.begin(), r.targets.end()), START_BIT_RATE * 0.7);
}

TEST(RateControl, TheReceiversEstimateCapsTheRate) {
  const RateTime t0 = RateClock::now();
  RateControl rc(limits_for(CEILING), t0);
  rc.on_remb(3'000'000, t0);
  Link link{1e9, 1e9};
  auto r = link.run(rc, t0, 10);
  EXPECT_EQ(r.targets.back(), 3'000'000u);
  rc.on_remb(800'000, t0 + 10s);
  EXPECT_EQ(rc.target(), 800'000u);
  rc.on_remb(10'000, t0 + 11s);
  EXPECT_EQ(rc.target(), FLOOR_BIT_RATE);
}

TEST(RateControl, LimitsUnderALowCeiling) {
  const RateLimits l = limits_for(200'000);
  EXPECT_EQ(l.floor, 200'000u);
  EXPECT_EQ(l.start, 200'000u);
  RateControl rc(l, RateClock::now());
  EXPECT_EQ(rc.target(), 200'000u);
  const RateLimits normal = limits_for(CEILING);
  EXPECT_EQ(normal.floor, FLOOR_BIT_RATE);
  EXPECT_EQ(normal.start, START_BIT_RATE);
  EXPECT_EQ(normal.ceiling, CEILING);
}

}  // namespace
}  // namespace rtc
