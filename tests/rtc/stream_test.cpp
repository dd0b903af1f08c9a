/*
 * Tests the way from captured samples to a track: first the gap rules alone, then the streaming
 * coroutine that applies them, then the wait for a connection. In the coroutine tests a driver
 * publishes samples on the shared watch, the stream takes them, and the outcome shows in three
 * places: the numbers the fake track wrote, the shared keyframe flag and the final result.
 * Everything runs on one thread, so driver and stream take turns at their co_awaits.
 */
#include "rtc/stream.h"

#include <gtest/gtest.h>

#include "rt/runtime.h"

namespace {

using capture::h264::H264Sample;
using capture::h264::SampleRef;

// The payload is the same for keyframes and other pictures, so what a test sees depends on the
// flag, the number and the generation alone.
SampleRef sample(std::uint64_t seq, bool key, std::uint64_t generation = 1) {
  auto s = std::make_shared<H264Sample>();
  s->seq = seq;
  s->keyframe = key;
  s->generation = generation;
  s->data = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0, 0, 0, 1, 0x65});
  return s;
}

TEST(GapState, ThePartsSequence) {
  // 40 written, then 41 42 44 45 (P-frames) and 46 (a keyframe).
  rtc::GapState gap;
  ASSERT_TRUE(gap.on_sample(*sample(39, true)).write);
  ASSERT_TRUE(gap.on_sample(*sample(40, false)).write);

  // GapState remembers what it was last given, so the calls must stay in this order. 44 after 42
  // gives 44 - 42 - 1 = 1 missed. 45 follows 44 directly but is still dropped, because the
  // pictures after a gap cannot be decoded until a keyframe comes.
  auto s41 = gap.on_sample(*sample(41, false));
  auto s42 = gap.on_sample(*sample(42, false));
  auto s44 = gap.on_sample(*sample(44, false));
  auto s45 = gap.on_sample(*sample(45, false));
  auto s46 = gap.on_sample(*sample(46, true));
  EXPECT_TRUE(s41.write);
  EXPECT_TRUE(s42.write);
  EXPECT_FALSE(s44.write);
  EXPECT_TRUE(s44.request_keyframe);
  EXPECT_EQ(s44.missed, 1u);
  EXPECT_FALSE(s45.write);
  EXPECT_TRUE(s45.request_keyframe);
  EXPECT_FALSE(s45.missed.has_value());  // no second line while waiting
  EXPECT_TRUE(s46.write);
  EXPECT_FALSE(s46.missed.has_value());
}

TEST(GapState, StartsWaitingForAKeyframe) {
  rtc::GapState gap;
  auto first = gap.on_sample(*sample(7, false));
  EXPECT_FALSE(first.write);
  EXPECT_TRUE(first.request_keyframe);
  EXPECT_FALSE(first.missed.has_value());
  EXPECT_TRUE(gap.on_sample(*sample(8, true)).write);
}

// Eight numbers are skipped here, but a keyframe needs no earlier picture, so nothing is lost to
// the viewer and no count is reported.
TEST(GapState, KeyframeAfterAGapIsWrittenSilently) {
  rtc::GapState gap;
  ASSERT_TRUE(gap.on_sample(*sample(1, true)).write);
  auto s = gap.on_sample(*sample(10, true));
  EXPECT_TRUE(s.write);
  EXPECT_FALSE(s.missed.has_value());
}

TEST(GapState, CaptureStopThenRestart) {
  rtc::GapState gap;
  ASSERT_TRUE(gap.on_sample(*sample(1, true)).write);
  ASSERT_TRUE(gap.on_sample(*sample(2, false)).write);
  // Forgets the last number. Without it, 50 after 2 would look like a gap.
  gap.on_stopped();
  auto p = gap.on_sample(*sample(50, false, 2));
  EXPECT_FALSE(p.write);
  EXPECT_FALSE(p.missed.has_value());  // no gap line after a stop
  EXPECT_TRUE(gap.on_sample(*sample(51, true, 2)).write);
}

TEST(GapState, NewCaptureSessionIsAGapEvenWithConsecutiveNumbers) {
  rtc::GapState gap;
  ASSERT_TRUE(gap.on_sample(*sample(1, true, 1)).write);
  ASSERT_TRUE(gap.on_sample(*sample(2, false, 1)).write);
  auto s = gap.on_sample(*sample(3, false, 2));
  EXPECT_FALSE(s.write);
  EXPECT_TRUE(s.request_keyframe);
  // Here 3 - 2 - 1 is 0, but the value is present: a gap was found even though no number is
  // missing. An empty value would mean there is nothing to report.
  EXPECT_EQ(s.missed, 0u);
  EXPECT_TRUE(gap.on_sample(*sample(4, true, 2)).write);
}

// Has the calls that stream() makes on a track and keeps sequence numbers instead of sending. A
// set fail_write returns before anything is recorded, so a failed write leaves no trace in
// written.
struct FakeTrack {
  std::vector<std::uint8_t> pts{102};
  std::vector<std::uint32_t> ssrc_list{1234};
  std::vector<std::uint64_t> written;
  std::optional<rt::Error> fail_write;

  rt::Result<std::vector<std::uint8_t>> codecs() const { return pts; }
  std::vector<std::uint32_t> ssrcs() const { return ssrc_list; }
  rt::Result<void> write(const SampleRef& s) {
    if (fail_write) {
      return *fail_write;
    }
    written.push_back(s->seq);
    return rt::ok();
  }
};

// Runs `stream` on a one-thread runtime next to a driver coroutine that feeds
// it; the driver waits (by yielding) until each value has been taken.
struct Harness {
  rt::Runtime rt{1};
  capture::SharedRef shared = std::make_shared<capture::Shared>();
  rt::Watch<rtc::PeerState> state{rtc::PeerState::Connected};
  FakeTrack track;
  std::optional<rt::Result<void>> result;

  using Driver = std::function<rt::Task<void>(Harness&, rt::WatchReceiver<SampleRef>&)>;

  void run(Driver driver) {
    // The stream and the driver share this one receiver. That is how feed() can tell, from its
    // seen version, what the stream has taken.
    auto samples = shared->h264_tx.subscribe();
    auto st = state.subscribe();
    // Named, so the coroutine's captures outlive the spawn statement.
    auto streaming = [&]() -> rt::Task<void> { result = co_await rtc::stream("p1", track, samples, st, shared); };
    rt.block_on([&]() -> rt::Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto done = rt::spawn_joinable(ex, streaming());
      co_await driver(*this, samples);
      // The driver has to leave behind something that ends the stream, such as a lost connection,
      // an error or a closed watch; otherwise this join runs into its limit and the test fails.
      EXPECT_TRUE(co_await done.join(std::chrono::seconds(5)));
    }());
  }

  // Publishes a value and yields until the stream has taken it.
  static rt::Task<void> feed(Harness& h, rt::WatchReceiver<SampleRef>& rx, SampleRef s) {
    h.shared->h264_tx.send(std::move(s));
    // Waiting for the versions to match makes sure each sample is seen before the next is
    // published. The bound turns a stream that no longer reads into a failed check instead of an
    // endless loop.
    for (int i = 0; i < 10000 && rx.seen_version() != h.shared->h264_tx.version(); ++i) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    EXPECT_EQ(rx.seen_version(), h.shared->h264_tx.version());
  }
};

TEST(Stream, WritesFromTheFirstKeyframeAndRecoversAfterGaps) {
  Harness h;
  h.run([](Harness& h, rt::WatchReceiver<SampleRef>& rx) -> rt::Task<void> {
    co_await Harness::feed(h, rx, sample(39, false));  // dropped: no keyframe yet
    // Reads and clears the flag in one step, so that a later check sees only a request made after
    // this one.
    EXPECT_TRUE(h.shared->keyframe_requested.exchange(false));
    for (auto [seq, key] : std::vector<std::pair<int, bool>>{{40, true}, {41, false}, {42, false}}) {
      co_await Harness::feed(h, rx, sample(seq, key));
    }
    EXPECT_FALSE(h.shared->keyframe_requested.load());
    co_await Harness::feed(h, rx, sample(44, false));
    EXPECT_TRUE(h.shared->keyframe_requested.exchange(false));
    co_await Harness::feed(h, rx, sample(45, false));
    EXPECT_TRUE(h.shared->keyframe_requested.exchange(false));  // renewed by every dropped sample
    co_await Harness::feed(h, rx, sample(46, true));
    co_await Harness::feed(h, rx, nullptr);  // capture stopped
    co_await Harness::feed(h, rx, sample(90, false, 2));
    co_await Harness::feed(h, rx, sample(91, true, 2));
    // Leaving Connected ends the stream without an error, which lets run() finish.
    h.state.send(rtc::PeerState::Disconnected);
  });
  ASSERT_TRUE(h.result.has_value());
  EXPECT_TRUE(h.result->ok());
  // Missing are 39 and 90, which came before a keyframe, and 44 and 45, which came after the gap
  // at 43.
  EXPECT_EQ(h.track.written, (std::vector<std::uint64_t>{40, 41, 42, 46, 91}));
}

TEST(Stream, EndsOnTheFailures) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> setup;
    const char* error;
  };
  const Case cases[] = {
      {"no codec", [](Harness& h) { h.track.pts.clear(); }, "H.264 が合意されませんでした"},
      {"no ssrc", [](Harness& h) { h.track.ssrc_list.clear(); }, "SSRC がありません"},
      {"write fails", [](Harness& h) { h.track.fail_write = rt::Error("boom"); }, "boom"},
      {"samples closed", [](Harness& h) { h.shared->h264_tx.close(); }, "映像が止まりました"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The failure is in place before run() subscribes and starts the stream, so the stream meets
    // it from the beginning.
    c.setup(h);
    h.run([](Harness& h, rt::WatchReceiver<SampleRef>& rx) -> rt::Task<void> {
      if (!rx.is_closed()) {
        // A plain send, not feed(): the stream may end without taking the sample, and feed() would
        // then fail its version check. It is a keyframe so that the write is reached in the row
        // where writing fails.
        h.shared->h264_tx.send(sample(1, true));
      }
      co_return;
    });
    ASSERT_TRUE(h.result.has_value());
    ASSERT_FALSE(h.result->ok());
    EXPECT_EQ(h.result->error().message, c.error);
    EXPECT_TRUE(h.track.written.empty());
  }
}

TEST(Stream, ReturnsWithoutErrorWhenTheConnectionLeavesConnected) {
  for (auto s : {rtc::PeerState::Disconnected, rtc::PeerState::Failed, rtc::PeerState::Closed}) {
    SCOPED_TRACE(std::string(rtc::state_name(s)));
    Harness h;
    h.run([s](Harness& h, rt::WatchReceiver<SampleRef>& rx) -> rt::Task<void> {
      // Sample 1 is taken before the state changes, so the list checked below does not depend on
      // which of the two the stream notices first.
      co_await Harness::feed(h, rx, sample(1, true));
      h.state.send(s);
      co_return;
    });
    ASSERT_TRUE(h.result.has_value());
    EXPECT_TRUE(h.result->ok());
    EXPECT_EQ(h.track.written, (std::vector<std::uint64_t>{1}));
  }
}

TEST(WaitConnected, Table) {
  using rtc::PeerState;
  struct Case {
    std::vector<PeerState> states;
    bool expect;
  };
  const Case cases[] = {
      {{PeerState::Connecting, PeerState::Connected}, true},
      {{PeerState::Connecting, PeerState::Disconnected, PeerState::Connected}, true},
      {{PeerState::Connecting, PeerState::Failed}, false},
      {{PeerState::Closed}, false},
      {{PeerState::Connecting}, false},  // the limit passes
  };
  for (const auto& c : cases) {
    rt::Runtime rt(1);
    rt::Watch<PeerState> w(PeerState::New);
    auto rx = w.subscribe();
    bool got = rt.block_on([&]() -> rt::Task<bool> {
      // No co_await comes between the sends, so the wait starts only after the last state of the
      // row is set.
      for (auto s : c.states) {
        w.send(s);
      }
      co_return co_await rtc::wait_connected(rx, std::chrono::milliseconds(200));
    }());
    EXPECT_EQ(got, c.expect);
  }
  // The sender gone answers false at once.
  rt::Runtime rt(1);
  rt::Watch<PeerState> w(PeerState::Connecting);
  auto rx = w.subscribe();
  w.close();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(rt.block_on(rtc::wait_connected(rx, std::chrono::seconds(10))));
  // Far below the 10 second limit, so the answer must come from the closed watch and not from the
  // limit running out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

}  // namespace
