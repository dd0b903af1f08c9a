// The program in front, as the phones hear of it.

#include <memory>

#include <gtest/gtest.h>

#include "panel.h"

using namespace fttest;

namespace {

bool any_foreground(const Json& l) {
  return l.value("type", "") == "ext-send" && l["payload"].value("kind", "") == "foreground";
}

bool is_foreground(const Json& l, const std::string& app) {
  return any_foreground(l) && l["payload"].value("app", "") == app;
}

int foreground_lines(const Ferntile& ft) {
  int n = 0;
  for (const auto& l : ft.lines()) {
    n += any_foreground(l) ? 1 : 0;
  }
  return n;
}

}  // namespace

TEST(Foreground, NamesTheProgramInFrontAndKeepsTheRecentOnes) {
  desktop();
  AppWindow one("AppOne");
  Panel p(Json::object());
  auto first = p.ft.wait_for([](const Json& l) { return is_foreground(l, "appone"); });
  EXPECT_EQ(first["to"], "mobiles");

  // A name with a space, lower-cased as a whole.
  AppWindow two("My App");
  p.ft.wait_for([](const Json& l) { return is_foreground(l, "my app"); });
  one.activate();
  p.ft.wait_for([](const Json& l) { return is_foreground(l, "appone"); });
  EXPECT_EQ(p.ft.call("GET", "foreground/recent")["body"], Json::parse(R"(["appone","my app"])"));

  // A phone saying hello hears the current one.
  p.ft.from_phone("m7", Json{{"kind", "hello"}});
  auto hello = p.ft.wait_for([](const Json& l) { return any_foreground(l) && l["to"] == "m7"; });
  EXPECT_EQ(hello["payload"]["app"], "appone");

  // Quiet while nothing changes: the looks each second send nothing.
  const int sent = foreground_lines(p.ft);
  EXPECT_FALSE(p.ft.find(any_foreground, 2500ms));
  EXPECT_EQ(foreground_lines(p.ft), sent);
}

TEST(Foreground, NothingInFrontSaysNothing) {
  Desktop& d = desktop();
  // A window, but the desktop shown: none is active.
  AppWindow w("AppOne");
  d.run("wmctrl -k on");
  ASSERT_TRUE(Desktop::eventually([&] { return d.active_window() == "0x0"; }));
  Panel p(Json::object());
  EXPECT_FALSE(p.ft.find(any_foreground, 1500ms));
  p.ft.from_phone("m1", Json{{"kind", "hello"}});
  p.settle();
  EXPECT_EQ(foreground_lines(p.ft), 0);
  EXPECT_EQ(p.ft.call("GET", "foreground/recent")["body"], Json::array());
  d.run("wmctrl -k off");
}

TEST(Foreground, AProgramWhoseWindowClosedIsNamedNoLonger) {
  desktop();
  auto one = std::make_unique<AppWindow>("AppOne");
  Panel p(Json::object());
  p.ft.wait_for([](const Json& l) { return is_foreground(l, "appone"); });
  one.reset();  // openbox then makes its own window the active one
  auto gone = p.ft.wait_for([](const Json& l) { return any_foreground(l) && l["payload"]["app"] == ""; });
  EXPECT_EQ(gone["to"], "mobiles");
  // A phone that comes now hears of no program; the recent list keeps it.
  p.ft.from_phone("m2", Json{{"kind", "hello"}});
  p.settle();  // the hello's lines come before this call's reply
  for (const Json& l : p.ft.lines()) {
    EXPECT_FALSE(any_foreground(l) && l["to"] == "m2") << l.dump();
  }
  EXPECT_EQ(p.ft.call("GET", "foreground/recent")["body"], Json::parse(R"(["appone"])"));
}
