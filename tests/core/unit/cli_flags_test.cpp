/*
 * Runs the serve and input-test flag parsers on argument lists and checks the parsed values and
 * the text about unknown words.
 */
#include <gtest/gtest.h>

#include "app/cli.h"

TEST(ServeFlags, Table) {
  // `want` runs port, width, height, frame rate, headless; `{}` is the defaults. A refused value
  // leaves what stood before: 4001 survives a later "x", and 4294967296, one past 32 bits, leaves
  // the height at 1080. In the last row `--port` swallows `--headless` as its value, so neither
  // takes effect.
  struct Case {
    std::vector<std::string> args;
    ServeFlags want;
    std::string err;
  } cases[] = {
      {{}, {}, ""},
      {{"--port", "+4000"}, {4000, 1920, 1080, 60, false}, ""},
      {{"--port", "70000"}, {}, ""},
      {{"--port", "-1"}, {}, ""},
      {{"--port", "12a"}, {}, ""},
      {{"--port"}, {}, ""},
      {{"--port", "4001", "--port", "x"}, {4001, 1920, 1080, 60, false}, ""},
      {{"--headless", "--console"}, {3000, 1920, 1080, 60, true}, ""},
      {{"--verbose", "--vd-fps", "0"}, {3000, 1920, 1080, 0, false}, "unknown flag (ignored): --verbose\n"},
      {{"--vd-width", "4294967295", "--vd-height", "4294967296"}, {3000, 4294967295u, 1080, 60, false}, ""},
      {{"--port", "--headless"}, {}, ""},
  };
  for (const auto& c : cases) {
    auto [flags, ignored] = parse_serve_flags(c.args);
    EXPECT_EQ(flags, c.want) << ::testing::PrintToString(c.args);
    EXPECT_EQ(ignored, c.err);
  }
}

TEST(InputTestFlags, BadValueClearsTheDisplay) {
  // Here a refused value wipes the earlier one: 2, then "x", leaves no display.
  auto [f, ignored] = parse_input_test_flags({"--display", "2", "--display", "x", "--pen", "-q"});
  EXPECT_FALSE(f.display.has_value());
  EXPECT_TRUE(f.pen);
  EXPECT_FALSE(f.drag);
  EXPECT_EQ(ignored, "unknown flag: -q\n");
  f = parse_input_test_flags({"--display", "+3", "--drag"}).flags;
  EXPECT_EQ(f.display, 3u);
  EXPECT_TRUE(f.drag);
}
