// Counted keys and modifiers against the scripted platform: which key events
// go out, in which order, when chords overlap.
#include <gtest/gtest.h>

#include "extensions/quillpad/src/inject/injector.h"
#include "platform/fake/fake_keys.h"
#include "quillpad/logic/key_calls.h"

using platform::fake::KeyboardCall;
using quillpad::KeyInjector;
using quillpadtest::down;
using quillpadtest::up;
namespace kc = platform::keycode;

namespace {

// The first field tells whether there is a key at all. Code 0 cannot say so, because 0x00 is a
// real key that other tests press.
keychord::KeyChord chord(std::uint8_t mods, std::optional<std::uint16_t> code = std::nullopt) {
  return {code.has_value(), code.value_or(0), mods};
}

class Injector : public ::testing::Test {
 protected:
  // The injector is new for each test but the fake keyboard is shared, so its recorded calls and
  // scripted errors have to be cleared.
  void SetUp() override { platform::fake::reset_keyboard(); }
  std::vector<KeyboardCall> calls() { return platform::fake::take_keyboard_calls(); }
  // Modifier counts sit in a fixed table and must read 0, whereas a released key must have its
  // entry removed from key_counts; an entry left at 0 would fail here.
  bool all_zero() const {
    for (auto n : inj.modifier_counts) {
      if (n != 0) return false;
    }
    return inj.key_counts.empty();
  }
  KeyInjector inj;
};

}  // namespace

TEST_F(Injector, ModifiersGoDownInTableOrderAndUpInReverse) {
  // The flags are combined in another order than the expected events, so the order must come from
  // the injector's table. The key goes down after its modifiers and up before them. The return
  // value is the number of events that failed.
  const auto c = chord(keychord::CONTROL | keychord::OPTION | keychord::SHIFT | keychord::COMMAND | keychord::LEVEL3,
                       0x15);
  EXPECT_EQ(quillpad::key_down(inj, c), 0);
  EXPECT_EQ(calls(), (std::vector<KeyboardCall>{down(kc::COMMAND), down(kc::SHIFT), down(kc::OPTION),
                                                down(kc::CONTROL), down(kc::LEVEL3_SHIFT), down(0x15)}));
  EXPECT_EQ(quillpad::key_up(inj, c), 0);
  EXPECT_EQ(calls(), (std::vector<KeyboardCall>{up(0x15), up(kc::LEVEL3_SHIFT), up(kc::CONTROL), up(kc::OPTION),
                                                up(kc::SHIFT), up(kc::COMMAND)}));
  EXPECT_TRUE(all_zero());
}

// Shift is counted 1, then 2, and only the first press posts an event. Releasing chord a lowers it
// to 1, so just key 0x00 goes up; releasing b brings it to 0 and posts the Shift up.
TEST_F(Injector, TwoChordsSharingShiftReleaseItWithTheLast) {
  const auto a = chord(keychord::SHIFT, 0x00);
  const auto b = chord(keychord::SHIFT | keychord::COMMAND, 0x0B);
  quillpad::key_down(inj, a);
  quillpad::key_down(inj, b);
  EXPECT_EQ(calls(), (std::vector<KeyboardCall>{down(kc::SHIFT), down(0x00), down(kc::COMMAND), down(0x0B)}));
  quillpad::key_up(inj, a);
  EXPECT_EQ(calls(), (std::vector<KeyboardCall>{up(0x00)}));
  quillpad::key_up(inj, b);
  EXPECT_EQ(calls(), (std::vector<KeyboardCall>{up(0x0B), up(kc::SHIFT), up(kc::COMMAND)}));
  EXPECT_TRUE(all_zero());
}

TEST_F(Injector, AKeyHeldByTwoButtonsGoesDownOnceAndUpWithTheLast) {
  const auto k = chord(0, 0x31);
  quillpad::key_down(inj, k);
  quillpad::key_down(inj, k);
  EXPECT_EQ(calls(), (std::vector<KeyboardCall>{down(0x31)}));
  quillpad::key_up(inj, k);
  EXPECT_TRUE(calls().empty());
  quillpad::key_up(inj, k);
  EXPECT_EQ(calls(), (std::vector<KeyboardCall>{up(0x31)}));
}

// A count at 0 stays there. If it dropped below, the next real press would not be seen as the
// first one.
TEST_F(Injector, ReleasingWhatWasNeverPressedPostsNothing) {
  quillpad::key_up(inj, chord(keychord::COMMAND | keychord::SHIFT, 0x08));
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(all_zero());
}

TEST_F(Injector, AModifierOnlyChordPostsOnlyModifiers) {
  const auto m = chord(keychord::COMMAND | keychord::SHIFT);
  quillpad::key_down(inj, m);
  quillpad::key_up(inj, m);
  EXPECT_EQ(calls(), (std::vector<KeyboardCall>{down(kc::COMMAND), down(kc::SHIFT), up(kc::SHIFT), up(kc::COMMAND)}));
}

// The result counts failures, here one for Shift each way, and the fake records only the events
// that worked. The count still has to move on a failed event, so that the matching key_up brings
// it back to 0.
TEST_F(Injector, AFailedEventIsCountedAndTheRestStillGoes) {
  platform::fake::keyboard().key_errors = {kc::SHIFT};
  const auto c = chord(keychord::COMMAND | keychord::SHIFT, 0x08);
  EXPECT_EQ(quillpad::key_down(inj, c), 1);
  EXPECT_EQ(calls(), (std::vector<KeyboardCall>{down(kc::COMMAND), down(0x08)}));
  EXPECT_EQ(inj.modifier_counts[1], 1u);  // the count changed all the same
  EXPECT_EQ(quillpad::key_up(inj, c), 1);
  EXPECT_TRUE(all_zero());
}

TEST(Shaping, MouseDeltasAreClampedAndRounded) {
  struct Case {
    rt::Json msg;
    std::optional<quillpad::PointerMove> move;
  };
  // Each axis is limited to 200 either way and rounded with halves away from zero: 0.5 gives 1,
  // -2.5 gives -3. An axis that is missing or not a number counts as 0 without spoiling the other
  // one. If both end at 0 there is no move.
  const std::vector<Case> cases = {
      {{{"dx", 0.4}, {"dy", -0.4}}, std::nullopt},
      {{{"dx", 0.5}, {"dy", 0}}, quillpad::PointerMove{1, 0}},
      {{{"dx", -2.5}}, quillpad::PointerMove{-3, 0}},
      {{{"dx", 1000}, {"dy", -1e9}}, quillpad::PointerMove{200, -200}},
      {{{"dx", "5"}, {"dy", 7}}, quillpad::PointerMove{0, 7}},
      {{{"dx", nullptr}, {"dy", true}}, std::nullopt},
      {rt::Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quillpad::shape_mouse(c.msg), c.move) << c.msg.dump();
  }
}

TEST(Shaping, DialStepsAreWholeNumbersClampedToTwenty) {
  struct Case {
    rt::Json steps;
    std::int64_t want;
  };
  // Only integers count, so 2.0 gives 0 although its value is whole. An unsigned value of 2^63 is
  // one past the signed range and gives 0 rather than 20, while the lowest signed value is limited
  // to -20 like other large negative steps.
  const std::vector<Case> cases = {
      {25, 20},   {-3, -3}, {-25, -20}, {1.5, 0}, {2.0, 0}, {"2", 0}, {nullptr, 0},
      {rt::Json(std::uint64_t(1) << 63), 0},  // past a signed 64-bit value
      {rt::Json(std::int64_t(-9223372036854775807LL - 1)), -20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quillpad::shape_dial({{"steps", c.steps}}), c.want) << c.steps.dump();
  }
  EXPECT_EQ(quillpad::shape_dial(rt::Json::object()), 0);
}
