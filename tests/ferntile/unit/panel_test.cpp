/*
 * Checks the panel's helper functions one call at a time, without a channel or panel state: cell
 * lookup, the configuration phones may see, volume slider detection, sound player commands and the
 * numbers in slider messages. The tests share nothing, so their order is free. Many inputs are
 * malformed on purpose, because the JSON helpers must answer with a null pointer, false, zero or
 * the unchanged input instead of throwing.
 */
#include <gtest/gtest.h>

#include "panel.h"
#include "files/sound.h"

using namespace ferntile;
using rt::Json;

TEST(FindCell, FirstProfileAndPageWithTheIdWin) {
  auto config = Json::parse(R"({"profiles": [
    {"id": 1, "pages": []},
    {"id": "p", "pages": [{"id": "g", "cells": {"a": {"n": 1}, "s": "text", "a/b": {"n": 3}}},
                          {"id": "g", "cells": {"b": {"n": 2}}}]},
    {"id": "p", "pages": [{"id": "g", "cells": {"b": {"n": 4}}}]}
  ]})");
  // "b" gives 0 although a later page "g" and a later profile "p" both hold it: the search stops
  // at the first match of each id. "s" gives 0 because its value is a text, not an object.
  struct Case {
    const char *profile, *page, *cell;
    int n;  // 0: no cell
  } cases[] = {
      {"p", "g", "a", 1}, {"p", "g", "a/b", 3}, {"p", "g", "b", 0}, {"p", "g", "s", 0}, {"p", "x", "a", 0},
      {"1", "g", "a", 0},
  };
  for (const auto& c : cases) {
    const Json* cell = find_cell(config, c.profile, c.page, c.cell);
    EXPECT_EQ(cell ? (*cell)["n"].get<int>() : 0, c.n) << c.profile << "/" << c.page << "/" << c.cell;
  }
  EXPECT_EQ(find_cell(Json::parse(R"({"profiles": {}})"), "p", "g", "a"), nullptr);
  EXPECT_EQ(find_cell(nullptr, "p", "g", "a"), nullptr);
}

TEST(PanelConfig, PhonesGetNeitherTheObsPasswordNorTheGoogleClient) {
  auto config = Json::parse(R"({"obs": {"password": "pw"}, "youtube": {"clientSecret": "s"},
                                "twitch": {"clientId": "t"}, "profiles": []})");
  EXPECT_EQ(panel_config(config), Json::parse(R"({"twitch": {"clientId": "t"}, "profiles": []})"));
  // A configuration that is no object comes back unchanged.
  EXPECT_EQ(panel_config(Json::array({1})), Json::array({1}));
  EXPECT_EQ(panel_config(nullptr), Json(nullptr));
}

TEST(VolumeSlider, OnlyASliderCellOfKindVolumeCounts) {
  auto with = [](const char* cells) {
    return Json::parse(std::string(R"({"profiles": [{"pages": [{"cells": )") + cells + "}]}]}");
  };
  EXPECT_TRUE(has_volume_slider(with(R"({"a": {"type": "slider", "slide": {"kind": "volume"}}})")));
  EXPECT_FALSE(has_volume_slider(with(R"({"a": {"type": "button", "slide": {"kind": "volume"}}})")));
  EXPECT_FALSE(has_volume_slider(with(R"({"a": {"type": "slider", "slide": {"kind": "obs"}}})")));
  // Cells must be an object keyed by id; the same slider inside an array does not count.
  EXPECT_FALSE(has_volume_slider(with(R"([{"type": "slider", "slide": {"kind": "volume"}}])")));
  EXPECT_FALSE(has_volume_slider(nullptr));
}

TEST(SoundPlayer, PaplayForWavAndMp3GstPlayForM4a) {
  using sound::Play;
  // paplay takes 65536 as full volume, so 25 percent becomes 65536 * 25 / 100 = 16384, while
  // gst-play gets a fraction with two decimals.
  EXPECT_EQ(sound::player_command(Play{"/s/a.wav", "toggle", 100}),
            (std::vector<std::string>{"paplay", "--volume=65536", "/s/a.wav"}));
  EXPECT_EQ(sound::player_command(Play{"/s/a.mp3", "toggle", 25}),
            (std::vector<std::string>{"paplay", "--volume=16384", "/s/a.mp3"}));
  EXPECT_EQ(sound::player_command(Play{"/s/a.m4a", "toggle", 50}),
            (std::vector<std::string>{"gst-play-1.0", "--no-interactive", "-q", "--volume=0.50", "/s/a.m4a"}));
  EXPECT_EQ(sound::player_command(Play{"/s/a.m4a", "toggle", 0})[3], "--volume=0.00");
}

TEST(SliderMessages, SlideValueIsClampedAndStepCountIsAnIntegerOnly) {
  struct Slide {
    const char* msg;
    // Compared exactly, which works because 0, 0.25 and 1 have exact binary forms.
    double value;
  } slides[] = {{R"({"value": 1.7})", 1}, {R"({"value": -1})", 0}, {R"({})", 0}, {R"({"value": "0.5"})", 0},
                {R"({"value": 0.25})", 0.25}, {R"({"value": 1})", 1}};
  for (const auto& s : slides) {
    EXPECT_EQ(slide_value(Json::parse(s.msg)), s.value) << s.msg;
  }
  struct Step {
    const char* msg;
    // Integers are clamped to -20..20, so 25 gives 20. 2.5 gives 0 rather than 2, and
    // 18446744073709551615, too large for int64, gives 0 rather than 20 or a wrapped -1.
    std::int64_t n;
  } steps[] = {{R"({"n": 25})", 20}, {R"({"n": -3})", -3}, {R"({"n": 2.5})", 0}, {R"({"n": "2"})", 0},
               {R"({"n": -100})", -20}, {R"({"n": 18446744073709551615})", 0}, {R"({})", 0}};
  for (const auto& s : steps) {
    EXPECT_EQ(step_count(Json::parse(s.msg)), s.n) << s.msg;
  }
}
