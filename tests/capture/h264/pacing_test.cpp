#include "capture/h264/pacing.h"

#include <gtest/gtest.h>

namespace capture::h264 {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds INTERVAL = 16'666'666ns;  // 60 fps

EncInput picture(std::uint8_t tag) {
  return EncInput{std::make_shared<const rt::Buffer>(std::vector<std::uint8_t>(4, tag)), 1, 1, false};
}
std::uint8_t tag_of(const std::optional<EncInput>& in) { return (*in->pixels)[0]; }

// A made-up clock: every turn gets the time the test says.
struct PacerTest : ::testing::Test {
  TimePoint t0 = TimePoint{} + 1000s;
  Pacer pacer{INTERVAL, t0};
};

TEST_F(PacerTest, ThreePicturesWithinOneIntervalEncodeOnlyTheLast) {
  auto first = pacer.turn(t0, picture(1), true);
  ASSERT_TRUE(first.encode);  // the deadline starts at the thread's start
  EXPECT_EQ(tag_of(first.encode), 1);

  EXPECT_FALSE(pacer.turn(t0 + 3ms, picture(2), true).encode);
  EXPECT_FALSE(pacer.turn(t0 + 6ms, picture(3), true).encode);
  EXPECT_FALSE(pacer.turn(t0 + 9ms, picture(4), true).encode);
  // The wait ends 2 ms before the deadline.
  EXPECT_EQ(pacer.wait_limit(t0 + 9ms), INTERVAL - 2ms - 9ms);

  const TimePoint due = t0 + INTERVAL - 2ms;
  auto second = pacer.turn(due, std::nullopt, true);
  ASSERT_TRUE(second.encode);
  EXPECT_EQ(tag_of(second.encode), 4);
  EXPECT_FALSE(pacer.has_pending());
  EXPECT_EQ(pacer.deadline(), due + INTERVAL);
}

// A picture that replaces one never encoded carries that one's changes too,
// else the encoder's kept picture would miss them.
TEST_F(PacerTest, AReplacedPicturesChangesGoWithTheOneEncoded) {
  const Rect a{0, 0, 2, 2};
  const Rect b{4, 4, 2, 2};
  struct Case {
    const char* what;
    Changes older, newer, encoded;
  } cases[] = {
      {"both told", std::vector<Rect>{a}, std::vector<Rect>{b}, std::vector<Rect>{b, a}},
      {"nothing changed, then one", std::vector<Rect>{}, std::vector<Rect>{b}, std::vector<Rect>{b}},
      {"the older one whole", std::nullopt, std::vector<Rect>{b}, std::nullopt},
      {"the newer one whole", std::vector<Rect>{a}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pacer p{INTERVAL, t0};
    ASSERT_TRUE(p.turn(t0, picture(1), true).encode);
    EncInput older = picture(2);
    older.changed = c.older;
    EncInput newer = picture(3);
    newer.changed = c.newer;
    EXPECT_FALSE(p.turn(t0 + 3ms, std::move(older), true).encode);
    auto turn = p.turn(t0 + INTERVAL, std::move(newer), true);
    ASSERT_TRUE(turn.encode);
    EXPECT_EQ(tag_of(turn.encode), 3);
    EXPECT_EQ(turn.encode->changed, c.encoded);
  }
}

// The grab loop ticks every 16 ms at 60 fps: each of its pictures is encoded
// the moment it arrives, none waits for a slot of a 60 Hz grid.
TEST_F(PacerTest, PicturesOfSixteenMillisecondTicksAreEncodedOnArrival) {
  for (int i = 0; i < 120; ++i) {
    const TimePoint at = t0 + i * 16ms;
    auto turn = pacer.turn(at, picture(static_cast<std::uint8_t>(i)), true);
    ASSERT_TRUE(turn.encode) << "picture " << i;
    EXPECT_EQ(tag_of(turn.encode), static_cast<std::uint8_t>(i));
    EXPECT_EQ(pacer.deadline(), at + INTERVAL);
  }
}

// A still screen sends nothing: nothing is encoded again, however long.
TEST_F(PacerTest, WithoutNewPicturesNothingIsEncoded) {
  ASSERT_TRUE(pacer.turn(t0, picture(7), true).encode);
  for (int i = 1; i <= 120; ++i) {
    const TimePoint at = t0 + i * (INTERVAL / 2);
    EXPECT_EQ(pacer.wait_limit(at), 200ms);
    EXPECT_FALSE(pacer.turn(at, std::nullopt, true).encode) << "turn " << i;
  }
  auto next = pacer.turn(t0 + 10s, picture(8), true);
  ASSERT_TRUE(next.encode);
  EXPECT_EQ(tag_of(next.encode), 8);
}

TEST_F(PacerTest, EncodesAreNeverCloserThanAnIntervalLessTheEarlyMargin) {
  ASSERT_TRUE(pacer.turn(t0, picture(1), true).encode);
  // After an idle spell the first picture goes out at once ...
  const TimePoint later = t0 + 10s;
  ASSERT_TRUE(pacer.turn(later, picture(2), true).encode);
  EXPECT_EQ(pacer.deadline(), later + INTERVAL);
  // ... and the next one only an interval less 2 ms after it.
  EXPECT_FALSE(pacer.turn(later + 1ms, picture(3), true).encode);
  EXPECT_FALSE(pacer.turn(later + INTERVAL - 3ms, std::nullopt, true).encode);
  auto next = pacer.turn(later + INTERVAL - 2ms, std::nullopt, true);
  ASSERT_TRUE(next.encode);
  EXPECT_EQ(tag_of(next.encode), 3);
  // An encode that ran late (decided 30 ms after its deadline) does not let
  // the next picture follow at once.
  const TimePoint late = later + 2 * INTERVAL + 30ms;
  ASSERT_TRUE(pacer.turn(late, picture(4), true).encode);
  EXPECT_FALSE(pacer.turn(late + 5ms, picture(5), true).encode);
  EXPECT_TRUE(pacer.turn(late + INTERVAL - 2ms, std::nullopt, true).encode);
}

TEST_F(PacerTest, NobodyWatchingEncodesNothingAndAsksForAKeyframe) {
  ASSERT_TRUE(pacer.turn(t0, picture(1), true).encode);
  for (int i = 1; i <= 5; ++i) {
    auto turn = pacer.turn(t0 + i * INTERVAL, picture(2), false);
    EXPECT_FALSE(turn.encode);
    EXPECT_TRUE(turn.request_keyframe);
    EXPECT_FALSE(pacer.has_pending());
    EXPECT_EQ(pacer.wait_limit(t0 + i * INTERVAL), 200ms);
  }
  // Somebody watches again: nothing old is encoded, the next picture is.
  EXPECT_FALSE(pacer.turn(t0 + 10 * INTERVAL, std::nullopt, true).encode);
  auto next = pacer.turn(t0 + 11 * INTERVAL, picture(3), true);
  ASSERT_TRUE(next.encode);
  EXPECT_EQ(tag_of(next.encode), 3);
  EXPECT_FALSE(next.request_keyframe);
}

TEST_F(PacerTest, WaitLimits) {
  EXPECT_EQ(pacer.wait_limit(t0), 200ms);  // nothing to encode
  ASSERT_TRUE(pacer.turn(t0, picture(1), true).encode);
  EXPECT_FALSE(pacer.turn(t0 + 1ms, picture(2), true).encode);
  EXPECT_EQ(pacer.wait_limit(t0 + 1ms), INTERVAL - 2ms - 1ms);
  EXPECT_EQ(pacer.wait_limit(t0 + 1s), 0ns);  // a limit in the past waits 0
}

TEST(SampleDuration, NeverBelowOneMillisecond) {
  const TimePoint t{};
  EXPECT_EQ(sample_duration(t + 300us, t), 1ms);
  EXPECT_EQ(sample_duration(t, t), 1ms);
  EXPECT_EQ(sample_duration(t + 16'666'666ns, t), 16'666'666ns);
}

TEST(ContainsIdr, ScansStartCodes) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool idr;
  };
  const std::vector<Case> cases{
      {{0, 0, 0, 1, 0x65, 0x88}, true},
      {{0, 0, 1, 0x25, 0x88}, true},  // nal_ref_idc does not matter
      {{0, 0, 0, 1, 0x41, 0x9a}, false},
      {{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0xb8}, true},
      {{0, 0, 1, 0, 0, 1, 0x65}, true},
      {{0, 0, 1}, false},  // a start code without its type byte
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contains_idr(c.bytes), c.idr) << ::testing::PrintToString(c.bytes);
  }
}

TEST(Metrics, OneLineEveryFiveSecondsWhenFramesWerePublished) {
  const TimePoint t{};
  Metrics m(t);
  for (int i = 0; i < 300; ++i) {
    m.add(3.0, 83'334);
  }
  EXPECT_FALSE(m.tick(t + 4999ms, "libx264"));
  auto line = m.tick(t + 5s, "libx264");
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "capture[h264]: 60.0fps avg_encode=3.0ms 40.0Mbps (libx264)");
  // The window restarted: nothing published, nothing logged, window restarts again.
  EXPECT_FALSE(m.tick(t + 10s, "-"));
  m.add(1.0, 10);
  EXPECT_FALSE(m.tick(t + 14s, "-"));
  EXPECT_TRUE(m.tick(t + 15s, "-"));
}

}  // namespace
}  // namespace capture::h264
