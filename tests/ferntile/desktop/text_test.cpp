// Text typed into a GTK entry: whole, with the keymap given back and no key
// left down afterwards, also when the program is stopped in the middle.

#include <gtest/gtest.h>

#include <thread>

#include "panel.h"
#include "base/text.h"
#include "rt/text.h"

using namespace fttest;

namespace {

Json text(const std::string& t) { return Json{{"kind", "text"}, {"text", t}}; }

}  // namespace

TEST(Text, ArrivesWholeWithTheKeymapGivenBack) {
  Desktop& d = desktop();
  const std::string keymap = d.keymap();
  GtkEntry e;
  const std::string words = "Hi, wörld ✓ 日本 Ünïcödé 😀 ß@{}~";
  Panel p({{"t", cell(text(words + "\r"))}, {"enter", cell(text("\r\n"))}});
  EXPECT_EQ(p.toast_of("t"), "");
  EXPECT_TRUE(e.wait_text(words)) << e.text();
  // Carriage return and line feed are one Return.
  EXPECT_EQ(p.toast_of("enter"), "");
  EXPECT_TRUE(Desktop::eventually([&] { return e.activated(); }));
  EXPECT_EQ(e.text(), words);
  EXPECT_TRUE(Desktop::eventually([&] { return d.keymap() == keymap; }));
  EXPECT_TRUE(d.keys_down().empty());
}

namespace {

// CJK characters no US key types, 20 kinds more than the keymap has free keycodes.
std::u32string more_kinds_than_free_keycodes(Desktop& d) {
  std::u32string chars;
  for (std::size_t i = 0; i < d.free_keycodes() + 20; ++i) {
    chars += static_cast<char32_t>(0x4E00 + i);
  }
  return chars;
}

}  // namespace

TEST(Text, MoreCharactersThanSpareKeycodesStillArriveWhole) {
  Desktop& d = desktop();
  const std::string keymap = d.keymap();
  GtkEntry e;
  // More kinds of characters no US key types than the keymap has free
  // keycodes, then the first ones again.
  std::u32string chars = more_kinds_than_free_keycodes(d);
  chars += chars.substr(0, 10);
  const std::string words = rt::encode_utf8(chars);
  Panel p({{"t", cell(text(words))}});
  EXPECT_EQ(p.toast_of("t"), "");
  EXPECT_TRUE(e.wait_text(words, 20s)) << e.text();
  // Again while the first text's keycodes are still bound: some of them are
  // keys of the layout (the JIS keys a US map leaves empty), which are taken
  // over for other characters before their own come again.
  EXPECT_EQ(p.toast_of("t"), "");
  EXPECT_TRUE(e.wait_text(words + words, 20s)) << e.text();
  EXPECT_TRUE(Desktop::eventually([&] { return d.keymap() == keymap; }));
  // Each of those keymap changes is work for every client; the next test's
  // windows need the window manager.
  EXPECT_TRUE(d.window_manager_caught_up(60s));
}

TEST(Text, AClientFallenBehindReadsEachCharacterAsSent) {
  Desktop& d = desktop();
  const std::string keymap = d.keymap();
  GtkEntry e;
  // Enough kinds of characters that spare keycodes are bound anew while the
  // entry has not read the earlier presses of them.
  std::u32string chars = more_kinds_than_free_keycodes(d);
  const std::string words = rt::encode_utf8(chars);
  Panel p({{"t", cell(text(words))}});
  e.pause();
  p.send_press("t");
  // Busy for longer than a spare keycode is held after its press.
  std::this_thread::sleep_for(2s);
  e.resume();
  EXPECT_TRUE(e.wait_text(words, 20s)) << e.text();
  EXPECT_TRUE(Desktop::eventually([&] { return d.keymap() == keymap; }));
  EXPECT_TRUE(d.window_manager_caught_up(60s));
}

TEST(Text, NothingToTypeIsRefused) {
  desktop();
  Panel p({{"empty", cell(text(""))}, {"cr", cell(text("\r\r"))}, {"none", cell(Json{{"kind", "text"}})}});
  EXPECT_EQ(p.toast_of("empty"), "入力する文字が空です");
  EXPECT_EQ(p.toast_of("cr"), "入力する文字が空です");
  EXPECT_EQ(p.toast_of("none"), "入力する文字が空です");
}

TEST(Text, EndOfInputStopsATypingMacroAtOnce) {
  Desktop& d = desktop();
  const std::string keymap = d.keymap();
  GtkEntry e;
  std::string words;
  for (int i = 0; i < 150; ++i) {
    words += "aö✓B";
  }
  Panel p({{"m", cell(Json{{"kind", "multi"},
                           {"steps", Json::array({text(words), Json{{"kind", "key"}, {"keys", "cmd+shift+x"}, {"delay", 50}},
                                                  text(words)})}})}});
  p.send_press("m");
  ASSERT_TRUE(Desktop::eventually([&] { return e.text().size() > 20; })) << e.text();
  const auto asked = std::chrono::steady_clock::now();
  p.ft.close_stdin();
  auto status = p.ft.wait_exit(2s);
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 2s);
  // No key is down and the keymap is as it was once the program is gone.
  EXPECT_TRUE(d.keys_down().empty());
  EXPECT_EQ(d.keymap(), keymap);
  // The entry may still be reading what was sent before the end (on a loaded
  // machine it lags the program by most of the first text); once it is quiet
  // it holds at most the first text, each character right (the spare keycodes
  // were given back only after their hold), and nothing of what the macro had
  // still to do.
  std::string last = e.text();
  EXPECT_TRUE(Desktop::eventually(
      [&] {
        std::this_thread::sleep_for(300ms);
        const std::string now = e.text();
        return std::exchange(last, now) == now;
      },
      40s))
      << last.size() << " " << e.text().size();
  EXPECT_LE(last.size(), words.size());
  EXPECT_EQ(words.substr(0, last.size()), last);
}
