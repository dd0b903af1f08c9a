// The actions' own logic against the scripted platform: chord events in
// their order, macro step lists, window placement, texts.

#include <cstdlib>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "actions/actions.h"
#include "actions/local.h"
#include "actions/placement.h"
#include "platform/fake/fake_keys.h"
#include "platform/fake/fake_typing.h"
#include "platform/keycodes.h"
#include "base/text.h"
#include "failure.h"
#include "support/xserver.h"

using namespace ferntile;
using namespace ferntile::actions;
using platform::fake::KeyCall;
using Json = rt::Json;
using fttest::failure;

namespace {

std::vector<KeyCall> key_calls() {
  std::vector<KeyCall> keys;
  for (const auto& c : platform::fake::take_keyboard_calls()) {
    if (const auto* k = std::get_if<KeyCall>(&c)) {
      keys.push_back(*k);
    }
  }
  return keys;
}

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::fake::reset_keyboard();
    platform::fake::keyboard().layout = platform::fake::us_layout();
    platform::fake::reset_typing();
  }
};

constexpr std::uint16_t CMD = platform::keycode::COMMAND;
constexpr std::uint16_t SHIFT = platform::keycode::SHIFT;
constexpr std::uint16_t OPT = platform::keycode::OPTION;
constexpr std::uint16_t CTRL = platform::keycode::CONTROL;
constexpr std::uint16_t L3 = platform::keycode::LEVEL3_SHIFT;

}  // namespace

TEST_F(KeysTest, ChordsPressModifiersInOrderAndReleaseThemInReverse) {
  struct Case {
    const char* chord;
    std::vector<KeyCall> events;
  } cases[] = {
      {"cmd+shift+4", {{CMD, true}, {SHIFT, true}, {0x15, true}, {0x15, false}, {SHIFT, false}, {CMD, false}}},
      {"shift", {{SHIFT, true}, {SHIFT, false}}},
      {"win+alt+ctrl", {{CMD, true}, {OPT, true}, {CTRL, true}, {CTRL, false}, {OPT, false}, {CMD, false}}},
      // A character that needs Shift on the layout gets it.
      {"!", {{SHIFT, true}, {0x12, true}, {0x12, false}, {SHIFT, false}}},
      {"cmd++", {{CMD, true}, {SHIFT, true}, {0x18, true}, {0x18, false}, {SHIFT, false}, {CMD, false}}},
      {"A", {{0x00, true}, {0x00, false}}},
      {"F5", {{0x60, true}, {0x60, false}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(press_keys(c.chord)), std::nullopt) << c.chord;
    EXPECT_EQ(key_calls(), c.events) << c.chord;
  }
}

TEST_F(KeysTest, LevelThreeComesLastAndGoesFirst) {
  // A layout that types @ at level 3 of the Q key (as German does).
  platform::fake::keyboard().layout[U'@'] = platform::LayoutKey{0x0C, false, true};
  EXPECT_EQ(failure(press_keys("cmd+@")), std::nullopt);
  EXPECT_EQ(key_calls(), (std::vector<KeyCall>{{CMD, true}, {L3, true}, {0x0C, true}, {0x0C, false}, {L3, false}, {CMD, false}}));
}

TEST_F(KeysTest, AFailedEventStillSendsTheOthers) {
  platform::fake::keyboard().key_errors = {SHIFT};
  EXPECT_EQ(failure(press_keys("cmd+shift+a")), "キー入力を送れませんでした");
  EXPECT_EQ(key_calls(), (std::vector<KeyCall>{{CMD, true}, {0x00, true}, {0x00, false}, {CMD, false}}));
}

TEST_F(KeysTest, TextsAndMediaNames) {
  EXPECT_EQ(failure(type_text("\r")), "入力する文字が空です");
  EXPECT_EQ(failure(type_text("a\r\nb")), std::nullopt);
  EXPECT_EQ(platform::fake::typing().texts, (std::vector<std::u32string>{U"a\r\nb"}));
  EXPECT_EQ(failure(media_key("volup")), std::nullopt);
  EXPECT_EQ(failure(media_key("stop")), "「停止」はこの PC では使えません");
  EXPECT_EQ(failure(media_key("Mute")), "知らない操作です: Mute");
  EXPECT_EQ(platform::fake::typing().media, (std::vector<platform::MediaKey>{platform::MediaKey::VolumeUp}));
  platform::fake::typing().fail = true;
  EXPECT_EQ(failure(type_text("x")), "文字を送れませんでした");
  EXPECT_EQ(failure(media_key("mute")), "メディアキーを送れませんでした");
}

TEST(MacroSteps, FirstThirtyWithoutNestingAndTheirDelays) {
  Json steps = Json::array();
  const Json delays[] = {0, 250, 90000, -5, 1.5, "100", nullptr, Json::parse("18446744073709551615")};
  for (const auto& d : delays) {
    steps.push_back(Json{{"kind", "page"}, {"delay", d}});
  }
  steps.push_back(Json{{"kind", "multi"}, {"steps", Json::array({Json{{"kind", "page"}}})}});
  for (int i = 0; i < 40; ++i) {
    steps.push_back(Json{{"kind", "page"}, {"n", i}});
  }
  const auto got = macro_steps(Json{{"kind", "multi"}, {"steps", steps}});
  ASSERT_EQ(got.size(), 29u);  // the nested macro counts toward the 30
  const int want[] = {0, 250, 60000, 0, 0, 0, 0, 60000};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(got[i].delay_ms, want[i]) << i;
  }
  EXPECT_EQ(got.back().action["n"], 20);
  EXPECT_TRUE(macro_steps(Json{{"kind", "multi"}}).empty());
  EXPECT_TRUE(macro_steps(Json{{"kind", "multi"}, {"steps", Json::object()}}).empty());
}

TEST(Placement, MovesByTheOffsetShrinksAndClamps) {
  const platform::Monitor main{1, "DUMMY0", 0, 0, 1920, 1080, true};
  const platform::Monitor vd{2, "DUMMY1", 1920, 0, 1280, 720, false};
  const std::vector<platform::Monitor> all = {main, vd};
  struct Case {
    platform::Rect frame;
    const platform::Monitor& target;
    std::optional<platform::Rect> want;
  } cases[] = {
      {{100, 50, 400, 300}, vd, platform::Rect{2020, 50, 400, 300}},
      // Already there.
      {{2000, 10, 400, 300}, vd, std::nullopt},
      // Larger than the target: its size, at its top left.
      {{50, 50, 1800, 1000}, vd, platform::Rect{1920, 0, 1280, 720}},
      // The offset would leave the target: kept inside its right and bottom edges.
      {{1500, 900, 400, 150}, vd, platform::Rect{2800, 570, 400, 150}},
      // Back to the main display.
      {{2020, 50, 400, 300}, main, platform::Rect{100, 50, 400, 300}},
      // The centre on no display counts as the main one.
      {{-1000, -1000, 400, 300}, main, std::nullopt},
      {{-1000, -1000, 400, 300}, vd, platform::Rect{1920, 0, 400, 300}},
      // The centre on the right edge of the main display is on the next one.
      {{1720, 0, 400, 300}, main, platform::Rect{0, 0, 400, 300}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(place_on(c.frame, all, main, c.target), c.want) << c.frame.x << "," << c.frame.y;
  }
  EXPECT_EQ(main_display(all)->id, 1u);
  EXPECT_EQ(main_display({vd, platform::Monitor{3, "X", 0, 0, 10, 10, false}})->id, 2u);
  EXPECT_FALSE(main_display({}));
}

TEST(Texts, UnicodeLowerCase) {
  EXPECT_EQ(unicode_lower("My App"), "my app");
  EXPECT_EQ(unicode_lower("ÄPFEL ΣΟΦΙΑ Ünï"), "äpfel σοφια ünï");
  EXPECT_EQ(unicode_lower("日本"), "日本");
}

TEST(Texts, AppVolumeAlwaysTellsWhy) {
  EXPECT_EQ(app_volume(Json{{"app", "  "}}), "アプリの名前が空です");
  EXPECT_EQ(app_volume(Json::object()), "アプリの名前が空です");
  EXPECT_EQ(app_volume(Json{{"app", "Music"}}), "アプリごとの音量はこの PC では使えません");
}

// The settings page offers the kinds and choices of ui/actions.js; a press
// looks the kind up in the program's own table. Both lists and both views of
// what the phone does itself must be the same.
TEST(ActionKinds, TheProgramsTableIsTheSettingsPages) {
  const char* support = std::getenv("FT_SUPPORT_DIR");
  const char* ui = std::getenv("FT_UI_DIR");
  ASSERT_TRUE(support != nullptr && ui != nullptr);
  int rc = -1;
  std::istringstream out(testsupport::run_command(
      std::string("node ") + support + "/action_kinds.js '" + ui + "'", &rc));
  ASSERT_EQ(rc, 0);
  std::set<std::string> page_kinds;
  for (std::string line; std::getline(out, line);) {
    const Json probe = Json::parse(line);
    const Json& action = probe["action"];
    const std::string kind = action["kind"];
    page_kinds.insert(kind);
    const ActionKind* k = find_action_kind(kind);
    ASSERT_NE(k, nullptr) << "the program has no kind " << kind;
    EXPECT_EQ(k->runs_on_phone(action), probe["onPhone"].get<bool>()) << action.dump();
  }
  std::set<std::string> program_kinds;
  for (const ActionKind& k : action_kinds()) {
    program_kinds.insert(std::string(k.kind));
  }
  EXPECT_EQ(program_kinds, page_kinds);
}
