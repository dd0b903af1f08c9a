// Capture sessions over the scripted screen: what reaches the JPEG channel,
// when encoding pauses, how sessions start, stop and follow their display.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "capture/capture.h"
#include "capture/common/fit_size.h"
#include "capture/grab.h"
#include "capture/test_util.h"
#include "platform/fake/fake.h"
#include "platform/fake/fake_capture.h"

using namespace std::chrono_literals;
using capture::Jpeg;
using capture_test::decode;
using capture_test::Decoded;
using capture_test::eventually;
using capture_test::LogCapture;
using capture_test::next_picture_task;

namespace {

using Accept = std::function<bool(const Decoded&)>;

void set_monitors(std::vector<platform::Monitor> list) {
  auto& s = platform::fake::state();
  std::lock_guard lk(s.mu);
  s.monitors = std::move(list);
}

void set_colour(std::uint8_t r, std::uint8_t g, std::uint8_t b) { platform::fake::paint(r, g, b); }

void set_grab_error(std::string e) {
  auto& s = platform::fake::capture_script();
  std::lock_guard lk(s.mu);
  s.error = std::move(e);
}

int live_grabbers() {
  auto& s = platform::fake::capture_script();
  std::lock_guard lk(s.mu);
  return s.live_grabbers;
}

std::uint64_t grabs() { return platform::fake::grabs(); }

void set_change_error(std::string e) {
  auto& s = platform::fake::capture_script();
  std::lock_guard lk(s.mu);
  s.change_error = std::move(e);
}

Accept coloured(std::array<int, 3> rgb) {
  return [rgb](const Decoded& d) { return d.clean && capture_test::near(capture_test::at(d, d.width / 2, d.height / 2), rgb); };
}

Accept sized(int w, int h) {
  return [w, h](const Decoded& d) { return d.width == w && d.height == h; };
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::fake::reset();
    platform::fake::reset_capture();
    set_monitors({{1, "A", 0, 0, 64, 48, true}});
    set_colour(255, 0, 0);
  }
  void TearDown() override {
    rt.block_on(cap.stop_and_wait());
    capture::macos_backend::FIT_SIZE.store(0);
    unsetenv("QUILLMAR_CAPTURE_TICK");
  }

  // An MJPEG viewer for the rest of the test: without one (or an H.264
  // receiver) nothing is grabbed.
  void watch() { viewer_.emplace(cap.subscribe()); }

  // The next picture published after the last one `rx` saw that `accept` likes.
  Jpeg next_picture(rt::WatchReceiver<Jpeg>& rx, Accept accept = {}, std::chrono::milliseconds timeout = 10s) {
    return rt.block_on(capture_test::on_strand(rt, next_picture_task(rx, std::move(accept), timeout)));
  }
  capture::h264::SampleRef next_sample(rt::WatchReceiver<capture::h264::SampleRef>& rx) {
    auto wait = [](rt::WatchReceiver<capture::h264::SampleRef>& rx) -> rt::Task<capture::h264::SampleRef> {
      for (int i = 0; i < 1000; ++i) {
        auto changed = co_await rt::with_timeout(10s, rx.changed());
        if (!changed || !*changed) {
          co_return nullptr;
        }
        if (auto s = rx.borrow()) {
          co_return s;
        }
      }
      co_return nullptr;
    };
    return rt.block_on(capture_test::on_strand(rt, wait(rx)));
  }
  std::optional<std::chrono::steady_clock::time_point> last_change() { return cap.shared()->last_change_time(); }
  // Paints the screen and waits until the time of the last change moves.
  bool paint_and_see_change(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    auto before = last_change();
    set_colour(r, g, b);
    return eventually([&] { return last_change() != before; }, 5s);
  }

  rt::Runtime rt{4};
  capture::Capture cap;
  std::optional<capture::Viewer> viewer_;
};

}  // namespace

TEST(Tick, LengthFromTheFrameRate) {
  using capture::macos_backend::tick_length;
  EXPECT_EQ(tick_length(0), 1000ms);  // 0 counts as 1
  EXPECT_EQ(tick_length(1), 1000ms);
  EXPECT_EQ(tick_length(30), 33ms);
  EXPECT_EQ(tick_length(60), 16ms);
  EXPECT_EQ(tick_length(120), 8ms);
  EXPECT_EQ(tick_length(240), 4ms);
  // Beyond what a display shows the rate is 240: never a tick of 0 ms.
  EXPECT_EQ(tick_length(241), 4ms);
  EXPECT_EQ(tick_length(1001), 4ms);
  EXPECT_EQ(tick_length(UINT32_MAX), 4ms);
}

TEST_F(Session, PublishesTheMonitorsPicturesAndTheEmptyOneOnStop) {
  auto rx = cap.jpeg_channel().subscribe();
  watch();
  EXPECT_FALSE(cap.is_running());
  cap.start(rt.executor(), 0, 50);
  EXPECT_TRUE(cap.is_running());
  EXPECT_EQ(cap.shared()->generation.load(), 1u);
  auto pic = next_picture(rx);
  ASSERT_TRUE(pic);
  auto d = decode(*pic);
  EXPECT_TRUE(d.clean);
  EXPECT_EQ(d.width, 64);
  EXPECT_EQ(d.height, 48);
  EXPECT_TRUE(coloured({255, 0, 0})(d));

  set_colour(0, 0, 255);
  EXPECT_TRUE(next_picture(rx, coloured({0, 0, 255})));

  cap.shared()->keyframe_requested.store(false);
  cap.stop();
  EXPECT_FALSE(cap.is_running());
  EXPECT_TRUE(cap.jpeg_channel().borrow()->empty());
  EXPECT_EQ(cap.shared()->h264_tx.borrow(), nullptr);
  EXPECT_TRUE(cap.shared()->keyframe_requested.load());
  rt.block_on(cap.stop_and_wait());
  EXPECT_EQ(live_grabbers(), 0);  // the grab thread has ended
  EXPECT_TRUE(cap.jpeg_channel().borrow()->empty());
}

TEST_F(Session, StartWhileRunningKeepsTheFirstSession) {
  auto rx = cap.jpeg_channel().subscribe();
  watch();
  cap.start(rt.executor(), 0, 50);
  cap.start(rt.executor(), 7, 1);  // no display 7: would publish nothing
  EXPECT_EQ(cap.shared()->generation.load(), 1u);
  ASSERT_TRUE(next_picture(rx));
  set_colour(0, 255, 0);
  ASSERT_TRUE(next_picture(rx, coloured({0, 255, 0})));
  EXPECT_EQ(live_grabbers(), 1);
}

TEST_F(Session, StopWhileStoppedPublishesNothingButStopAndWaitDoes) {
  auto jpeg_version = cap.jpeg_channel().version();
  auto h264_version = cap.shared()->h264_tx.version();
  cap.shared()->keyframe_requested.store(false);
  cap.stop();
  EXPECT_EQ(cap.jpeg_channel().version(), jpeg_version);
  EXPECT_EQ(cap.shared()->h264_tx.version(), h264_version);
  EXPECT_FALSE(cap.shared()->keyframe_requested.load());

  rt.block_on(cap.stop_and_wait());
  EXPECT_EQ(cap.jpeg_channel().version(), jpeg_version + 1);
  EXPECT_EQ(cap.shared()->h264_tx.version(), h264_version + 1);
  EXPECT_TRUE(cap.jpeg_channel().borrow()->empty());
}

TEST_F(Session, MissingDisplayWarnsOnceAndPublishesNothing) {
  LogCapture log;
  auto version = cap.jpeg_channel().version();
  watch();
  cap.start(rt.executor(), 3, 20);  // 50 ms ticks
  const std::string warning = "capture(fake): no monitor at index 3";
  ASSERT_TRUE(eventually([&] { return log.count(warning) >= 1; }));
  std::this_thread::sleep_for(300ms);  // six more ticks that fail the same way
  EXPECT_EQ(log.count(warning), 1u);
  EXPECT_TRUE(cap.is_running());
  EXPECT_EQ(cap.jpeg_channel().version(), version);
  EXPECT_EQ(grabs(), 0u);
}

TEST_F(Session, FollowsTheChosenDisplayByIdWhenTheListChanges) {
  LogCapture log;
  set_monitors({{1, "A", 0, 0, 64, 48, true}, {2, "B", 64, 0, 32, 16, false}});
  auto rx = cap.jpeg_channel().subscribe();
  watch();
  cap.start(rt.executor(), 0, 50);
  ASSERT_TRUE(next_picture(rx, sized(64, 48)));

  // A failed grab makes the loop look the display up again: by id, so the
  // new first entry does not take its place.
  set_grab_error("boom");
  ASSERT_TRUE(eventually([&] { return log.count("capture(fake): grab A: boom") >= 1; }));
  set_monitors({{2, "B", 64, 0, 32, 16, false}, {1, "A", 96, 0, 80, 40, false}});
  set_grab_error("");
  ASSERT_TRUE(next_picture(rx, sized(80, 40)));

  set_monitors({{2, "B", 64, 0, 32, 16, false}});
  ASSERT_TRUE(eventually([&] { return log.count("capture(fake): display 1 がありません") >= 1; }));
  EXPECT_TRUE(cap.is_running());
  set_monitors({{1, "A", 0, 0, 48, 32, true}});
  EXPECT_TRUE(next_picture(rx, sized(48, 32)));
  // Each change of the failure is told once, and so is the end of it.
  EXPECT_EQ(log.count("capture(fake): display 1 がありません"), 1u);
  EXPECT_EQ(log.count("capture(fake): A を取得できるようになりました"), 2u);  // after the grab error, and now
}

TEST_F(Session, EnumerationFailureIsAWarning) {
  LogCapture log;
  {
    auto& s = platform::fake::state();
    std::lock_guard lk(s.mu);
    s.monitors_error = "no display server";
  }
  watch();
  cap.start(rt.executor(), 0, 50);
  EXPECT_TRUE(eventually([&] { return log.count("capture(fake): enumerate monitors: no display server") >= 1; }));
  std::this_thread::sleep_for(200ms);  // four more failing ticks
  EXPECT_EQ(log.count("capture(fake): enumerate monitors: no display server"), 1u);
}

TEST_F(Session, OnlyChangedPicturesCountAsScreenChanges) {
  auto rx = cap.jpeg_channel().subscribe();
  watch();
  cap.start(rt.executor(), 0, 50);
  ASSERT_TRUE(next_picture(rx));
  auto first = last_change();
  ASSERT_TRUE(first);
  // Drawn again the same: the picture is published again, but the screen
  // did not change.
  set_colour(255, 0, 0);
  ASSERT_TRUE(next_picture(rx));
  set_colour(255, 0, 0);
  ASSERT_TRUE(next_picture(rx));
  EXPECT_EQ(last_change(), first);
  set_colour(0, 255, 0);
  ASSERT_TRUE(next_picture(rx, coloured({0, 255, 0})));
  EXPECT_GT(*last_change(), *first);
}

TEST_F(Session, PausesJpegWhileOnlyWebRtcWatches) {
  auto rx = cap.jpeg_channel().subscribe();
  watch();
  cap.start(rt.executor(), 0, 50);
  ASSERT_TRUE(next_picture(rx, coloured({255, 0, 0})));

  auto h264_rx = cap.shared()->h264_tx.subscribe();
  // The grab loop now feeds the H.264 encoder: samples of this session come.
  auto sample = next_sample(h264_rx);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->generation, 1u);
  EXPECT_GE(sample->seq, 1u);
  viewer_.reset();  // only WebRTC watches now
  // While paused, the grab loop tells the screen's changes. The one JPEG
  // whose encoding began before the viewer left may still be published (of
  // the red screen); nothing after it.
  auto paused_version = cap.jpeg_channel().version();
  ASSERT_TRUE(paint_and_see_change(0, 0, 255));
  ASSERT_TRUE(paint_and_see_change(0, 255, 0));
  std::this_thread::sleep_for(300ms);  // no JPEG is encoded meanwhile
  EXPECT_LE(cap.jpeg_channel().version(), paused_version + 1);
  EXPECT_TRUE(coloured({255, 0, 0})(decode(*cap.jpeg_channel().borrow())));

  // An MJPEG viewer gets a picture at once: the held one, then a newly
  // encoded one; or the new one alone when the grab loop, woken by the
  // viewer, encoded it before the viewer took its first.
  {
    auto mjpeg = cap.subscribe();
    EXPECT_EQ(cap.shared()->mjpeg_viewers.load(), 1u);
    auto first = capture_test::next_viewed(rt, mjpeg);
    ASSERT_TRUE(first);
    if (coloured({255, 0, 0})(decode(*first))) {
      auto second = capture_test::next_viewed(rt, mjpeg);
      ASSERT_TRUE(second);
      EXPECT_TRUE(coloured({0, 255, 0})(decode(*second)));
    } else {
      EXPECT_TRUE(coloured({0, 255, 0})(decode(*first)));
    }
  }
  EXPECT_EQ(cap.shared()->mjpeg_viewers.load(), 0u);

  // When the last WebRTC viewer leaves, an MJPEG viewer's pictures come again.
  watch();
  { auto gone = std::move(h264_rx); }
  set_colour(0, 0, 255);
  EXPECT_TRUE(next_picture(rx, coloured({0, 0, 255})));
}

// Pictures come from changes of the screen: a still screen is not grabbed
// again (but for the repeat about once a second), a change is grabbed once.
TEST_F(Session, AStillScreenGivesNoNewPictureAndAChangeGivesOne) {
  auto rx = cap.jpeg_channel().subscribe();
  watch();
  cap.start(rt.executor(), 0, 50);
  ASSERT_TRUE(next_picture(rx, coloured({255, 0, 0})));
  const auto version = cap.jpeg_channel().version();
  const auto grabbed = grabs();
  std::this_thread::sleep_for(500ms);  // 25 ticks at 50 a second
  EXPECT_EQ(grabs(), grabbed);
  EXPECT_EQ(cap.jpeg_channel().version(), version);

  set_colour(0, 255, 0);
  ASSERT_TRUE(next_picture(rx, coloured({0, 255, 0})));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(grabs(), grabbed + 1);
}

// Without an MJPEG viewer or a WebRTC peer nothing is grabbed or encoded,
// however the screen changes; the first viewer gets a picture at once (the
// grab loop waits for it without a time limit, so only its arrival wakes it).
TEST_F(Session, NobodyWatchingGrabsNothingAndANewViewerGetsAPicture) {
  auto rx = cap.jpeg_channel().subscribe();
  cap.start(rt.executor(), 0, 50);
  for (std::uint8_t i = 1; i <= 10; ++i) {
    set_colour(i, 0, 0);
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_EQ(grabs(), 0u);
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(cap.shared()->h264_tx.borrow(), nullptr);

  set_colour(0, 0, 255);
  {
    auto mjpeg = cap.subscribe();
    capture::Jpeg got = capture_test::next_viewed(rt, mjpeg);
    while (got && got->empty()) {
      got = capture_test::next_viewed(rt, mjpeg);  // nothing was encoded before
    }
    ASSERT_TRUE(got);
    EXPECT_TRUE(coloured({0, 0, 255})(decode(*got)));
  }
  // The viewer left: the grab loop waits again.
  std::this_thread::sleep_for(100ms);
  const auto grabbed = grabs();
  set_colour(0, 255, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(grabs(), grabbed);

  // A WebRTC peer alone is somebody too: its first sample is a keyframe.
  auto h264_rx = cap.shared()->h264_tx.subscribe();
  cap.shared()->request_keyframe();  // as the answer does
  auto sample = next_sample(h264_rx);
  ASSERT_TRUE(sample);
  EXPECT_TRUE(sample->keyframe);
}

// A phone that lost a picture asks for a keyframe: it comes of the still
// screen, without waiting for a change.
TEST_F(Session, AKeyframeRequestGetsAKeyframeOfTheStillScreen) {
  auto h264_rx = cap.shared()->h264_tx.subscribe();
  cap.start(rt.executor(), 0, 50);
  auto first = next_sample(h264_rx);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->keyframe);
  for (int i = 0; i < 3; ++i) {
    cap.shared()->request_keyframe();
    auto key = next_sample(h264_rx);
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->keyframe);
  }
}

// Where changes cannot be told (no damage reports), or the old pacing is
// asked for, every tick grabs, changed or not.
TEST_F(Session, WithoutChangeReportsEveryTickGrabs) {
  struct Case {
    std::string what;
    std::function<void()> setup;
    std::size_t warnings;
  };
  const std::vector<Case> cases{
      {"reports fail", [] { set_change_error("no DAMAGE"); }, 1},
      {"QUILLMAR_CAPTURE_TICK=1", [] { setenv("QUILLMAR_CAPTURE_TICK", "1", 1); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    c.setup();
    auto rx = cap.jpeg_channel().subscribe();
    watch();
    cap.start(rt.executor(), 0, 50);
    ASSERT_TRUE(next_picture(rx));
    const auto grabbed = grabs();
    std::this_thread::sleep_for(500ms);  // 25 ticks
    EXPECT_GE(grabs(), grabbed + 10);
    EXPECT_EQ(log.count("画面の変化が分からないので毎フレーム取得します: no DAMAGE"), c.warnings);
    rt.block_on(cap.stop_and_wait());
    viewer_.reset();
    set_change_error("");
    unsetenv("QUILLMAR_CAPTURE_TICK");
  }
}

TEST_F(Session, ConsecutiveEncodesAreAtLeast16msApart) {
  auto rx = cap.jpeg_channel().subscribe();
  watch();
  // A screen that changes every millisecond, grabbed at up to 240 a second.
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    for (std::uint8_t i = 0; painting.load(); ++i) {
      set_colour(i, 0, 0);
      std::this_thread::sleep_for(1ms);
    }
  });
  struct Stop {
    std::atomic<bool>& flag;
    std::thread& t;
    ~Stop() {
      flag = false;
      t.join();
    }
  } stop{painting, painter};
  cap.start(rt.executor(), 0, 1000);
  ASSERT_TRUE(next_picture(rx));
  auto from = std::chrono::steady_clock::now();
  const int n = 20;
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(next_picture(rx));
  }
  auto span = std::chrono::steady_clock::now() - from;
  EXPECT_GE(span, (n - 1) * 16ms);
}

TEST_F(Session, SubscriberWhileStoppedGetsTheNextSessionsFirstPicture) {
  auto mjpeg = cap.subscribe();
  EXPECT_EQ(cap.shared()->mjpeg_viewers.load(), 1u);
  set_colour(0, 255, 0);
  cap.start(rt.executor(), 0, 50);
  // Taken from the start: the empty picture of the stopped capture, then the
  // session's first one.
  auto first = capture_test::next_viewed(rt, mjpeg);
  if (first && first->empty()) {
    first = capture_test::next_viewed(rt, mjpeg);
  }
  ASSERT_TRUE(first);
  ASSERT_FALSE(first->empty());
  EXPECT_TRUE(coloured({0, 255, 0})(decode(*first)));
  cap.stop();
  cap.start(rt.executor(), 0, 50);
  capture::Jpeg next;
  for (int i = 0; i < 3 && (!next || next->empty()); ++i) {
    next = capture_test::next_viewed(rt, mjpeg);  // the stop's empty picture first, maybe
  }
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->empty());
}

TEST_F(Session, AnOldSessionEndingLeavesTheNewOneRunning) {
  auto rx = cap.jpeg_channel().subscribe();
  watch();
  cap.start(rt.executor(), 0, 1);  // a long tick: the old session ends a little later
  ASSERT_TRUE(next_picture(rx));
  cap.stop();
  cap.start(rt.executor(), 0, 50);
  EXPECT_EQ(cap.shared()->generation.load(), 2u);
  ASSERT_TRUE(eventually([] { return live_grabbers() == 1; }));  // the old grab thread is gone
  EXPECT_TRUE(cap.is_running());
  EXPECT_TRUE(next_picture(rx));
}

TEST_F(Session, StopAndWaitEndsAOneFramePerSecondSessionInTime) {
  LogCapture log;
  auto rx = cap.jpeg_channel().subscribe();
  watch();
  cap.start(rt.executor(), 0, 0);  // fps 0 runs at 1 a second
  ASSERT_TRUE(next_picture(rx));
  rt.block_on(cap.stop_and_wait());
  EXPECT_EQ(live_grabbers(), 0);
  EXPECT_EQ(log.count("以内に終わらなかった"), 0u);
}

TEST_F(Session, MirroredPicturesAreScaledIntoTheFitBox) {
  set_monitors({{1, "A", 0, 0, 128, 96, true}});
  capture::macos_backend::FIT_SIZE.store((std::uint64_t{64} << 32) | 32);
  auto rx = cap.jpeg_channel().subscribe();
  watch();
  cap.start(rt.executor(), 0, 50);
  auto pic = next_picture(rx);
  ASSERT_TRUE(pic);
  auto d = decode(*pic);
  EXPECT_EQ(d.width, 43);  // 128 x 96 at a third
  EXPECT_EQ(d.height, 32);
  EXPECT_TRUE(coloured({255, 0, 0})(d));
  capture::macos_backend::FIT_SIZE.store(0);
  set_colour(255, 0, 0);
  EXPECT_TRUE(next_picture(rx, sized(128, 96)));
}

TEST_F(Session, PicturesTooWideForJpegAreLoggedAndDropped) {
  LogCapture log;
  set_monitors({{1, "A", 0, 0, 70000, 1, true}});
  watch();
  cap.start(rt.executor(), 0, 50);
  ASSERT_TRUE(eventually([&] {
    return log.count("capture: JPEGエンコード失敗: capture: width が u16 の範囲を超えている: 70000 does not fit in 16 bits") >= 2;
  }));
  EXPECT_TRUE(cap.jpeg_channel().borrow()->empty());
  EXPECT_TRUE(cap.is_running());
}

// Every five seconds or so, at debug: a filter of info or above leaves them out.
TEST_F(Session, LogsStatisticsAfterFiveSecondsAtDebug) {
  LogCapture log("debug");
  auto rx = cap.jpeg_channel().subscribe();
  watch();
  cap.start(rt.executor(), 0, 30);
  ASSERT_TRUE(next_picture(rx));
  // A still screen: the picture taken again about once a second.
  ASSERT_TRUE(eventually([&] { return log.count("capture[fake]: ") >= 1; }, 15s));
  std::regex line(R"(DEBUG quillmar::capture: capture\[fake\]: \d+\.\dfps avg_capture=\d+\.\dms avg_encode=\d+\.\dms avg_frame=\d+B \(\d+frames/\d+\.\ds\))");
  EXPECT_TRUE(std::regex_search(log.text(), line)) << log.text();
}

TEST_F(Session, H264SamplesCarryTheGenerationOfTheirSession) {
  auto h264_rx = cap.shared()->h264_tx.subscribe();
  cap.start(rt.executor(), 0, 30);
  auto first = next_sample(h264_rx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 1u);
  rt.block_on(cap.stop_and_wait());
  EXPECT_EQ(cap.shared()->h264_tx.borrow(), nullptr);
  cap.start(rt.executor(), 0, 30);
  auto second = next_sample(h264_rx);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->generation, 2u);
  EXPECT_GT(second->seq, first->seq);  // the counter carries over
}
