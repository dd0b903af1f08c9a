// Key chords, slider steps, media keys and Print as an application window
// receives them.

#include <gtest/gtest.h>

#include <sstream>

#include "panel.h"

using namespace fttest;

namespace {

// The tests press panel cells as a phone would and compare what an application window then
// received, written as "direction keysym state". key and media build the actions put into the
// cells. wait_events polls the window until enough key lines are in, because a handled press does
// not mean the window has read its events yet; refusals are read from the toast instead. The
// desktop is shared between tests, so those that change the layout or the keymap load the US
// layout again before they end.
Json key(const std::string& keys) { return Json{{"kind", "key"}, {"keys", keys}}; }
Json media(const std::string& name) { return Json{{"kind", "media"}, {"media", name}}; }

// "down Shift_L 0x0" for each key line: direction, keysym, state.
std::vector<std::string> events(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : key_lines(lines)) {
    std::istringstream in(l);
    // The text field is read only to step over it, and the keycode at the end of the line is left
    // out, so one keysym compares equal whichever key sent it.
    std::string word, dir, sym, text, state;
    in >> word >> dir >> sym >> text >> state;
    out.push_back(dir + " " + sym + " " + state);
  }
  return out;
}

// Waits until the window has `n` key lines and gives their events.
std::vector<std::string> wait_events(AppWindow& w, std::size_t n) {
  // n counts from the window's first key line, not from the last call, so one test waits for 6,
  // then 8, then 14. The lines are read again afterwards and may be more than n, which lets an
  // exact comparison catch an extra key.
  w.wait_lines([&](const auto& l) { return key_lines(l).size() >= n; });
  return events(w.lines());
}

std::size_t count_of(const std::vector<std::string>& ev, const std::string& e) {
  return static_cast<std::size_t>(std::count(ev.begin(), ev.end(), e));
}

}  // namespace

TEST(Keys, ChordsGoInTheirOrder) {
  Desktop& d = desktop();
  AppWindow w("appone");
  Panel p({{"shot", cell(key("cmd+shift+4"))}, {"shift", cell(key("shift"))}, {"alt", cell(key(" Option + Win + Tab "))}});
  // An X event carries the modifiers held just before it, Control as 0x4 and Shift as 0x1. So the
  // 4 arrives as dollar under 0x5, and Control's own release still shows 0x4.
  p.press("shot");
  // Command is Control_L, Option Alt_L, Control Super_L.
  EXPECT_EQ(wait_events(w, 6), (std::vector<std::string>{"down Control_L 0x0", "down Shift_L 0x4", "down dollar 0x5",
                                                         "up dollar 0x5", "up Shift_L 0x5", "up Control_L 0x4"}));
  p.press("shift");
  auto ev = wait_events(w, 8);
  EXPECT_EQ(std::vector<std::string>(ev.begin() + 6, ev.end()),
            (std::vector<std::string>{"down Shift_L 0x0", "up Shift_L 0x1"}));
  p.press("alt");
  ev = wait_events(w, 14);
  ASSERT_EQ(ev.size(), 14u);
  // Events 8 to 13 belong to this chord. The state bits of Alt and Super depend on the keymap's
  // modifier mapping, so only the beginnings are compared; Alt, first down, must be last up.
  EXPECT_EQ(ev[8].substr(0, 12), "down Alt_L 0");
  EXPECT_EQ(ev[9].substr(0, 14), "down Super_L 0");
  EXPECT_EQ(ev[10].substr(0, 8), "down Tab");
  EXPECT_EQ(ev[13].substr(0, 8), "up Alt_L");
  EXPECT_TRUE(d.keys_down().empty());
}

TEST(Keys, RefusalsAreToasted) {
  AppWindow w("appone");
  Panel p({{"empty", cell(key("  "))},
           {"junk", cell(key("a+b"))},
           {"unknown", cell(key("cmd+"))},
           {"emoji", cell(key(" cmd+😀"))},
           {"missing", cell(Json{{"kind", "key"}})}});
  EXPECT_EQ(p.toast_of("empty"), "キーが設定されていません");
  EXPECT_EQ(p.toast_of("missing"), "キーが設定されていません");
  EXPECT_EQ(p.toast_of("junk"), "キーの書き方が読めません: a+b");
  // Nothing follows the plus, so the key name at the end of the message is empty.
  EXPECT_EQ(p.toast_of("unknown"), "知らないキーです: ");
  // The text as it was written, before trimming.
  EXPECT_EQ(p.toast_of("emoji"), "この PC では送れないキーです:  cmd+😀");
  EXPECT_TRUE(p.ft.wait_for_stderr("ferntile: key: キーの書き方が読めません: a+b\n"));
  // Two of the refused chords begin with a good cmd, yet no Control_L arrived: a refusal comes
  // before the first key goes down.
  EXPECT_TRUE(key_lines(w.lines()).empty());
}

TEST(Keys, LettersFollowTheLayoutOfTheMoment) {
  Desktop& d = desktop();
  AppWindow w("appone");
  Panel p({{"z", cell(key("z"))}, {"mz", cell(Json{{"kind", "multi"}, {"steps", Json::array({key("z")})}})}});
  p.press("z");
  // An X client turns keycodes into keysyms when it reads them, so both lines must be in before
  // the layout changes under the window.
  auto us = wait_events(w, 2);
  d.run("setxkbmap de");
  p.press("z");
  // On a German keyboard z is where y is on a US one; pressing the US key
  // would type y.
  auto ev = wait_events(w, 4);
  // A macro's step, on a thread of its own, sees the same layout.
  p.send_press("mz");
  // send_press does not wait for the macro, so its key must be seen here before the US layout
  // returns.
  ev = wait_events(w, 6);
  d.run("setxkbmap us");
  EXPECT_EQ(us[0], "down z 0x0");
  EXPECT_EQ(ev[2], "down z 0x0");
  EXPECT_EQ(ev[4], "down z 0x0");
  const auto lines = key_lines(w.lines());
  ASSERT_GE(lines.size(), 6u);
  EXPECT_NE(lines[0].substr(lines[0].rfind(' ')), lines[2].substr(lines[2].rfind(' ')));  // another keycode
  EXPECT_EQ(lines[2].substr(lines[2].rfind(' ')), lines[4].substr(lines[4].rfind(' ')));
}

TEST(Keys, SliderStepsPressTheirKeysCountTimes) {
  AppWindow w("appone");
  Panel p({{"s", Json{{"type", "slider"}, {"slide", {{"kind", "keys"}, {"up", "a"}, {"down", "b"}}}}},
           {"bad", Json{{"type", "slider"}, {"slide", {{"kind", "keys"}, {"up", "a+b"}}}}}});
  auto step = [&](const std::string& c, const Json& n) {
    p.ft.from_phone("m1", Json{{"kind", "step"}, {"profile", "p"}, {"page", "g"}, {"cell", c}, {"n", n}});
    p.settle();
  };
  // The sign picks the key and the size the count: 3 presses a three times, -2 presses b twice, 25
  // is cut to 20 and 2.5 presses nothing, without a toast. That makes 23 of a and 2 of b, 50 lines
  // with the releases.
  step("s", 3);
  step("s", -2);
  step("s", 25);
  step("s", 2.5);
  const auto ev = wait_events(w, 2 * (3 + 2 + 20));
  EXPECT_EQ(count_of(ev, "down a 0x0"), 23u);
  EXPECT_EQ(count_of(ev, "down b 0x0"), 2u);
  EXPECT_EQ(ev.size(), 50u);
  // The first failure stops the steps, told once.
  step("bad", 4);
  std::vector<Json> toasts;
  for (const auto& l : p.ft.lines()) {
    if (l.value("type", "") == "ext-send" && l["payload"].value("kind", "") == "toast") {
      toasts.push_back(l);
    }
  }
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0]["to"], "m1");
  EXPECT_EQ(toasts[0]["payload"]["text"], "キーの書き方が読めません: a+b");
  EXPECT_TRUE(p.ft.wait_for_stderr("ferntile: slider: キーの書き方が読めません: a+b\n"));
  // Equal first and last positions mean one message for four steps. The wait above matters, as two
  // searches that find nothing would be equal too.
  EXPECT_EQ(p.ft.err().find("slider:"), p.ft.err().rfind("slider:"));
}

TEST(Keys, MediaKeysAndPrint) {
  Desktop& d = desktop();
  AppWindow w("appone");
  Panel p({{"1", cell(media("playpause"))},
           {"2", cell(media("next"))},
           {"3", cell(media("prev"))},
           {"4", cell(media("mute"))},
           {"5", cell(media("volup"))},
           {"6", cell(media("voldown"))},
           {"print", cell(Json{{"kind", "system"}, {"system", "screenshot"}})},
           {"stop", cell(media("stop"))},
           {"case", cell(media("PlayPause"))}});
  for (const char* c : {"1", "2", "3", "4", "5", "6", "print"}) {
    EXPECT_EQ(p.toast_of(c), "") << c;
  }
  auto ev = wait_events(w, 14);
  std::vector<std::string> downs;
  for (const auto& e : ev) {
    if (e.starts_with("down ")) {
      // Keeps the keysym between "down " and the next blank: "down XF86AudioPlay 0x0" gives 13
      // characters from position 5.
      downs.push_back(e.substr(5, e.find(' ', 5) - 5));
    }
  }
  EXPECT_EQ(downs, (std::vector<std::string>{"XF86AudioPlay", "XF86AudioNext", "XF86AudioPrev", "XF86AudioMute",
                                             "XF86AudioRaiseVolume", "XF86AudioLowerVolume", "Print"}));
  EXPECT_EQ(p.toast_of("stop"), "「停止」はこの PC では使えません");
  // Media names are matched with their case, unlike the names in a chord.
  EXPECT_EQ(p.toast_of("case"), "知らない操作です: PlayPause");
  EXPECT_TRUE(d.keys_down().empty());
}

TEST(Keys, AMediaKeyTheKeymapLacksGoesThroughASpareKeycode) {
  Desktop& d = desktop();
  // Every key that plays, taken out of the keymap.
  std::istringstream map(d.keymap());
  std::string line, edits;
  while (std::getline(map, line)) {
    if (line.find("XF86AudioPlay") != std::string::npos) {
      // A line "keycode N = XF86AudioPlay ..." becomes the xmodmap expression "keycode N = ",
      // which leaves that key without symbols.
      edits += " -e '" + line.substr(0, line.find('=')) + "= '";
    }
  }
  ASSERT_FALSE(edits.empty());
  d.run("xmodmap" + edits);
  const std::string without = d.keymap();
  // With a play key still in the keymap, the press could succeed without a spare keycode and the
  // test would show nothing.
  ASSERT_EQ(without.find("XF86AudioPlay"), std::string::npos);
  AppWindow w("appone");
  Panel p({{"1", cell(media("playpause"))}});
  EXPECT_EQ(p.toast_of("1"), "");
  auto ev = wait_events(w, 2);
  EXPECT_EQ(ev[0].substr(0, 18), "down XF86AudioPlay");
  // The spare keycode is given back afterwards.
  EXPECT_TRUE(Desktop::eventually([&] { return d.keymap() == without; }));
  d.run("setxkbmap us");
}
