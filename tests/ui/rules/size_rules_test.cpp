// The window's size and position rules and the reading of the page's messages.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "ui/message.h"
#include "ui/size.h"

namespace {

using ui::Point;
using ui::Screen;
using ui::Size;

// The width is fixed at 390. The height is the screen's less 80, held between 480 and 770: 768
// gives 688, 1080 is cut to 770, and 540 would give 460 and is raised to 480. Without a screen the
// upper height is used.
TEST(InitialSize, FitsTheMainDisplay) {
  struct Case {
    std::optional<Size> screen;
    Size expected;
  } cases[] = {
      {Size{1920, 1080}, {390, 770}}, {Size{1366, 768}, {390, 688}}, {Size{1280, 540}, {390, 480}},
      {Size{1280, 850}, {390, 770}},  {Size{320, 400}, {390, 480}},  // smaller than the window: the lower bound holds
      {Size{960, 540}, {390, 480}},                                  // 1920 x 1080 pixels at scale 2
      {std::nullopt, {390, 770}},
  };
  for (const auto& c : cases) {
    auto got = ui::initial_size(c.screen);
    // A missing screen is printed as -1x-1.
    EXPECT_EQ(got, c.expected) << (c.screen ? c.screen->width : -1) << "x" << (c.screen ? c.screen->height : -1)
                               << " gave " << got.width << "x" << got.height;
  }
}

// The request is first held to 390 to 1600 wide and 770 to 1200 high, then the height is lowered
// to the screen's less 80, but not below 480. So 1000 x 1000 on a 1440 x 900 screen becomes 1000 x
// 820, and on a 500 high screen 420 is raised to 480. The order matters: clamping to the fixed
// range last would push the height back up to 770 on a short screen.
TEST(ResizeSize, ClampsToTheRangeThenToTheScreen) {
  // An infinite request must end at the upper bounds like any other large number, and fractions
  // inside the range pass unrounded.
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Size request;
    std::optional<Size> screen;
    Size expected;
  } cases[] = {
      {{100, 100}, Size{1920, 1080}, {390, 770}},     {{100, 100}, Size{1280, 850}, {390, 770}},
      {{5000, 5000}, Size{2560, 1440}, {1600, 1200}}, {{1000, 1000}, Size{1440, 900}, {1000, 820}},
      {{390, 770}, Size{1280, 540}, {390, 480}},  // a short screen lowers even the minimum
      {{1000, 1000}, Size{400, 500}, {390, 480}},     {{700.25, 900.5}, Size{1920, 1080}, {700.25, 900.5}},
      {{-5, -1e9}, Size{1920, 1080}, {390, 770}},     {{inf, inf}, Size{2560, 1440}, {1600, 1200}},
      {{5000, 5000}, std::nullopt, {1600, 1200}},  // no screen: the fixed range only
      {{100, 100}, std::nullopt, {390, 770}},
  };
  for (const auto& c : cases) {
    auto got = ui::resize_size(c.request, c.screen);
    EXPECT_EQ(got, c.expected) << c.request.width << "x" << c.request.height << " gave " << got.width << "x"
                               << got.height;
  }
}

TEST(KeepOnScreen, MovesOnlyWhatSticksOut) {
  const Screen main{{0, 0}, {1920, 1080}};
  const Screen right{{1920, 0}, {1280, 1024}};
  // With this size the furthest position on the main screen is 1920 - 390 = 1530 across and 1080 -
  // 798 = 282 down. On the right screen it is 3200 - 390 = 2810 and 1024 - 798 = 226.
  const Size window{390, 798};
  // The axes are handled separately: a window past the bottom alone keeps its x. An empty result
  // means that no move is needed, which differs from a move to the same place.
  struct Case {
    Point position;
    Screen screen;
    std::optional<Point> expected;
  } cases[] = {
      {{1700, 100}, main, Point{1530, 100}},   // past the right edge: right edges meet
      {{300, 100}, main, std::nullopt},        // wholly inside: left alone
      {{1530, 282}, main, std::nullopt},       // touching the edges is inside
      {{-50, -20}, main, Point{0, 0}},         // past the top-left corner
      {{100, 900}, main, Point{100, 282}},     // past the bottom
      {{3100, 500}, right, Point{2810, 226}},  // a screen right of the main one
      {{1000, 100}, right, Point{1920, 100}},  // left of that screen
  };
  for (const auto& c : cases) {
    auto got = ui::keep_on_screen(c.position, window, c.screen);
    EXPECT_EQ(got.has_value(), c.expected.has_value()) << c.position.x << "," << c.position.y;
    // The values are compared only when both exist; a mismatch in presence was reported by the
    // line before.
    if (got && c.expected) {
      EXPECT_EQ(*got, *c.expected) << c.position.x << "," << c.position.y << " gave " << got->x << "," << got->y;
    }
  }
}

TEST(KeepOnScreen, AWindowLargerThanTheScreenKeepsItsTopLeftOnIt) {
  // Aligning the far edges would put the corner at -80, -120 and hide the top of the window, so
  // the near edges win on both axes.
  auto got = ui::keep_on_screen({-10, 40}, {2000, 1200}, Screen{{0, 0}, {1920, 1080}});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Point{0, 0}));
}

// A window manager may put the window on the virtual display nobody looks at:
// it then goes onto the main monitor the user sees, centred there.
TEST(OntoSeenMonitor, AWindowWhereNobodyLooksGoesToTheMainSeenMonitor) {
  const Screen panel{{0, 0}, {1920, 1080}};
  const Screen left{{-1280, 0}, {1280, 1024}};
  const Screen right{{1920, 0}, {1280, 1024}};
  // The window's centre decides where it is: 195 right of and 399 below its position. At x = 1700
  // the centre is at 1895, still on the panel; at 1800 it is at 1995 and the window moves.
  const Size window{390, 798};
  // Centring on the panel gives (1920 - 390) / 2 = 765 and (1080 - 798) / 2 = 141; on the right
  // monitor x is 1920 + 445 = 2365. The primary is used if its index lies within the list,
  // otherwise the monitor at the top left, whatever its place in the list. With no monitors there
  // is nowhere to go and the window stays.
  struct Case {
    const char* what;
    Point position;
    std::vector<Screen> seen;
    std::optional<std::size_t> primary;
    std::optional<Point> expected;
  } cases[] = {
      {"on the panel", {300, 100}, {panel}, std::nullopt, std::nullopt},
      {"on the virtual display right of the panel", {2524, 52}, {panel}, std::nullopt, Point{765, 141}},
      {"half over the edge, centre on the panel", {1700, 100}, {panel}, std::nullopt, std::nullopt},
      {"centre past the edge", {1800, 100}, {panel}, std::nullopt, Point{765, 141}},
      {"on a second seen monitor", {2100, 100}, {panel, right}, std::nullopt, std::nullopt},
      {"off every monitor: the primary", {5000, 100}, {panel, right}, std::size_t{1}, Point{2365, 113}},
      {"off every monitor: the one at the top left", {5000, 100}, {right, left}, std::nullopt, Point{-835, 113}},
      {"a primary index past the list", {5000, 100}, {panel}, std::size_t{3}, Point{765, 141}},
      {"no monitor known", {5000, 100}, {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = ui::onto_seen_monitor(c.position, window, c.seen, c.primary);
    EXPECT_EQ(got.has_value(), c.expected.has_value());
    if (got && c.expected) {
      EXPECT_EQ(*got, *c.expected) << got->x << "," << got->y;
    }
  }
  // Larger than the monitor: its top left stays on it.
  EXPECT_EQ(ui::onto_seen_monitor({3000, 0}, {1600, 1200}, {Screen{{0, 0}, {1366, 768}}}, std::nullopt),
            (Point{0, 0}));
}

TEST(Message, OnlyNumericResizeFromTheOwnAddress) {
  const std::string own = ui::window_url(3000);
  // The closing slash matters for the address check: without it, port 3000 would also match the
  // start of port 30001.
  ASSERT_EQ(own, "http://localhost:3000/");
  using R = ui::UiEvent::Resize;
  // Numbers pass through without a range check, even -3 or 2 to the power of 64; limiting them is
  // left to the resize rule. Strings, booleans and null do not count as numbers, and a missing
  // member or broken JSON gives no event. The own address must stand at the very start, so one
  // that appears later in a query is refused.
  struct Case {
    std::string address;
    std::string body;
    std::optional<R> expected;
  } cases[] = {
      {own, R"({"type":"resize","width":800,"height":900})", R{800, 900}},
      {own + "?view=ext", R"({"height":900.5,"type":"resize","width":1e3})", R{1000, 900.5}},
      {own, R"({"type":"resize","width":-3,"height":18446744073709551615})", R{-3, 18446744073709551615.0}},
      {own, R"({"type":"resize","width":"800","height":900})", std::nullopt},
      {own, R"({"type":"resize","width":800})", std::nullopt},
      {own, R"({"type":"resize","height":900})", std::nullopt},
      {own, R"({"type":"resize","width":true,"height":900})", std::nullopt},
      {own, R"({"type":"resize","width":null,"height":900})", std::nullopt},
      {own, R"({"type":"move","width":800,"height":900})", std::nullopt},
      {own, R"({"width":800,"height":900})", std::nullopt},
      {own, R"(["resize",800,900])", std::nullopt},
      {own, R"({"type":"resize","width":800,"height":900)", std::nullopt},
      {own, "", std::nullopt},
      {"http://localhost:30001/", R"({"type":"resize","width":800,"height":900})", std::nullopt},
      {"http://127.0.0.1:3000/", R"({"type":"resize","width":800,"height":900})", std::nullopt},
      {"http://localhost:3000", R"({"type":"resize","width":800,"height":900})", std::nullopt},
      {"https://example.com/?http://localhost:3000/", R"({"type":"resize","width":800,"height":900})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ui::read_message(c.address, own, c.body);
    // Stops the test on a mismatch, because the next lines read the expected value whenever an
    // event came back.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.address << " " << c.body;
    if (got) {
      // std::get throws for another kind of event, so this checks the kind as well as the numbers.
      EXPECT_EQ(std::get<R>(got->value), *c.expected) << c.body;
    }
  }
}

}  // namespace
