// The real ferntile in a headless GNOME session: a button's key chord and its
// text reach a Wayland window through the remote desktop session the program
// opens for itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "ferntile_proc.h"
#include "rt/text.h"
#include "support/gnome_session.h"
#include "support/process.h"

using namespace fttest;
using testsupport::GnomeSession;

namespace {

Json cell(const Json& action) { return Json{{"action", action}}; }

// Presses the cell as a phone does and waits until the press was handled (a
// call behind it is answered: lines are handled in order); its toast, "" when
// it had none.
std::string press(Ferntile& ft, const std::string& name) {
  const std::size_t before = ft.lines().size();
  ft.from_phone("m1", Json{{"kind", "press"}, {"profile", "p"}, {"page", "g"}, {"cell", name}, {"hold", false}});
  (void)ft.call("GET", "config", nullptr, 10s);
  for (std::size_t i = before; i < ft.lines().size(); ++i) {
    const Json& l = ft.lines()[i];
    if (l.value("type", "") == "ext-send" && l["payload"].value("kind", "") == "toast") {
      return l["payload"].value("text", "");
    }
  }
  return "";
}

// The characters the window's key presses typed (modifiers type none).
std::string typed(const std::string& out) {
  std::u32string chars;
  std::istringstream lines(out);
  for (std::string word, name; lines >> word;) {
    if (word == "key") {
      unsigned long cp = 0;
      lines >> name >> cp;
      if (cp != 0) {
        chars += static_cast<char32_t>(cp);
      }
    }
  }
  return rt::encode_utf8(chars);
}

}  // namespace

TEST(FerntileGnome, AButtonsKeysAndTextReachAWaylandWindow) {
  auto session = GnomeSession::start(1280, 720);
  auto window = testsupport::gnome_client(0, 0, 1280, 720, "c06030");
  ASSERT_TRUE(window->wait_for_stdout("ready\n", 20s)) << window->out() << window->err();
  Ferntile ft;
  ft.register_with(config_with({{"chord", cell({{"kind", "key"}, {"keys", "shift+k"}})},
                                {"text", cell({{"kind", "text"}, {"text", "Hi, there: 42 {ok}!\n"}})}}));

  EXPECT_EQ(press(ft, "chord"), "");
  EXPECT_TRUE(window->wait_for_stdout("key Shift_L 0\nkey K 75\n", 5s)) << window->out() << ft.err();

  // Text arrives whole, in its order, whatever key and level each character
  // needs; a line feed is Return.
  EXPECT_EQ(press(ft, "text"), "");
  const std::string want = "KHi, there: 42 {ok}!\r";
  for (int i = 0; i < 100 && typed(window->out()) != want; ++i) {
    window->collect(50ms);
  }
  EXPECT_EQ(typed(window->out()), want) << window->out() << ft.err();
  // Nothing failed on the way: the one line is the configuration's hand-over.
  const std::string err = ft.err();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}
