// The output volume of a PulseAudio server of the test's own, read and set as
// pactl shows it.

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "ferntile_proc.h"
#include "pulse_link.h"

using namespace fttest;

namespace {

Json slider_config() {
  return config_with({{"v", {{"type", "slider"}, {"slide", {{"kind", "volume"}}}}}});
}

bool is_volume(const Json& l) { return l.value("type", "") == "ext-send" && l["payload"].value("kind", "") == "volume"; }

double value_of(const Json& l) { return l["payload"]["value"].get<double>(); }

// The channels' raw volumes as `pactl get-sink-volume` prints them.
std::vector<unsigned> channels(const PulseLink& pulse) {
  const std::string out = pulse.pactl("get-sink-volume vsink");
  std::vector<unsigned> v;
  std::regex re(R"(: (\d+) /)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it) {
    v.push_back(static_cast<unsigned>(std::stoul((*it)[1])));
  }
  return v;
}

Options with(const PulseLink& pulse) {
  Options o;
  o.env = pulse.env();
  return o;
}

void slide(Ferntile& ft, const std::string& phone, double value) {
  ft.from_phone(phone, Json{{"kind", "slide"}, {"profile", "p"}, {"page", "g"}, {"cell", "v"}, {"value", value}});
}

}  // namespace

TEST(Volume, WithoutAVolumeSliderNothingIsRead) {
  PulseLink pulse;
  Ferntile ft(with(pulse));
  ft.register_with(config_with({{"a", {{"action", {{"kind", "none"}}}}}}));
  ft.from_phone("m1", Json{{"kind", "hello"}});
  EXPECT_FALSE(ft.find(is_volume, 1500ms));
  // A slider message on a cell that is no volume slider does nothing either.
  slide(ft, "m1", 0.2);
  EXPECT_FALSE(ft.find(is_volume, 300ms));
  EXPECT_EQ(channels(pulse), (std::vector<unsigned>{65536, 65536}));
}

TEST(Volume, PushesTheFirstValueThenOnlyChanges) {
  PulseLink pulse;
  pulse.pactl("set-sink-volume vsink 32768");
  Ferntile ft(with(pulse));
  ft.register_with(slider_config());
  auto first = ft.wait_for(is_volume);
  EXPECT_EQ(first["to"], "mobiles");
  EXPECT_DOUBLE_EQ(value_of(first), 0.5);

  // A keyboard step of 1/16 reaches the phones within about a second.
  pulse.pactl("set-sink-volume vsink 36864");
  auto step = ft.wait_for(is_volume, 3s);
  EXPECT_DOUBLE_EQ(value_of(step), 0.5625);

  // 0.004 of the range or less is not pushed.
  pulse.pactl("set-sink-volume vsink 37126");  // +262/65536 = 0.0040
  EXPECT_FALSE(ft.find(is_volume, 2500ms));

  // A phone's hello hears the value now.
  ft.from_phone("m2", Json{{"kind", "hello"}});
  auto hello = ft.wait_for([](const Json& l) { return is_volume(l) && l["to"] == "m2"; });
  EXPECT_NEAR(value_of(hello), 37126.0 / 65536, 1e-6);
}

TEST(Volume, ASlideSetsEveryChannelKeepingTheBalance) {
  PulseLink pulse;
  pulse.pactl("set-sink-volume vsink 65536 32768");
  Ferntile ft(with(pulse));
  ft.register_with(slider_config());
  ft.wait_for(is_volume);
  slide(ft, "m1", 0.3);
  auto pushed = ft.wait_for(is_volume);
  EXPECT_NEAR(value_of(pushed), 0.3, 0.0001);
  const auto ch = channels(pulse);
  ASSERT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch[0], 19661u);  // 30 %
  EXPECT_NEAR(ch[1], 9830.0, 1.0);
  EXPECT_NE(pulse.pactl("get-sink-volume vsink").find("30%"), std::string::npos);
  // Past the ends: clamped.
  slide(ft, "m1", 1.7);
  EXPECT_DOUBLE_EQ(value_of(ft.wait_for(is_volume)), 1.0);
}

TEST(Volume, ALostServerIsToldOnceAndFoundAgain) {
  PulseLink pulse;
  Ferntile ft(with(pulse));
  ft.register_with(slider_config());
  EXPECT_DOUBLE_EQ(value_of(ft.wait_for(is_volume)), 1.0);
  pulse.stop();
  ASSERT_TRUE(ft.wait_for_stderr("ferntile: 音量: 出力デバイスがありません\n", 5s));
  // A phone moving the slider hears why nothing changes.
  slide(ft, "m1", 0.5);
  auto toast = ft.payload("toast");
  EXPECT_EQ(toast["to"], "m1");
  EXPECT_EQ(toast["payload"]["text"], "出力デバイスがありません");
  std::this_thread::sleep_for(1500ms);
  const std::string err = ft.err();
  // Once for the polls (the spell of failures), once for the slide.
  std::size_t told = 0;
  for (auto at = err.find("音量:"); at != std::string::npos; at = err.find("音量:", at + 1)) {
    ++told;
  }
  EXPECT_EQ(told, 2u) << err;

  // The first good read after the failures is always pushed, even when it
  // equals the last value pushed before them.
  pulse.start();
  auto back = ft.wait_for(is_volume, 5s);
  EXPECT_DOUBLE_EQ(value_of(back), 1.0);
  pulse.pactl("set-sink-volume vsink 45875");
  auto moved = ft.wait_for(is_volume, 5s);
  EXPECT_NEAR(value_of(moved), 45875.0 / 65536, 1e-6);
}
