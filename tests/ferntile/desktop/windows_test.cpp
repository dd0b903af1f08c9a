// Window actions through openbox, read back as a user's tools show them.

#include <gtest/gtest.h>

#include "panel.h"

using namespace fttest;

namespace {

// The tests press window cells and judge the result by X properties and geometry, not by the
// program's word. An empty toast only tells that the request was not refused; the window manager
// carries it out later, so results are polled with eventually. The cells act on the active window,
// which is why each test opens an AppWindow and some wait for or restore the active state. Tests
// that switch off the second display or stop the window manager bring it back before they end,
// since the desktop is shared.
Json window(const std::string& op) { return Json{{"kind", "window"}, {"window", op}}; }

Json window_cells() {
  return Json{{"max", cell(window("maximize"))}, {"min", cell(window("minimize"))}, {"close", cell(window("close"))},
              {"vd", cell(window("toVd"))},      {"main", cell(window("toMain"))},  {"odd", cell(window("shrink"))},
              {"desk", cell(Json{{"kind", "system"}, {"system", "desktop"}})}};
}

// left, right, top, bottom
std::vector<int> frame_extents(const std::string& w) {
  // The numbers after the equals sign are split at the commas, so "= 1, 1, 20, 5" gives {1, 1, 20,
  // 5}; stoi skips the blank before each. A property that is not set has no equals sign and gives
  // an empty vector, which the caller's size check catches.
  auto p = desktop().window_property(w, "_NET_FRAME_EXTENTS");
  std::vector<int> e;
  auto at = p.find('=');
  std::string rest = at == std::string::npos ? "" : p.substr(at + 1);
  for (std::size_t pos = 0; pos < rest.size();) {
    e.push_back(std::stoi(rest.substr(pos)));
    pos = rest.find(',', pos);
    pos = pos == std::string::npos ? rest.size() : pos + 1;
  }
  return e;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(Windows, MaximizeTurnsOnAndOffAndMinimizeIconifies) {
  Desktop& d = desktop();
  AppWindow w("appone", {"--geometry", "400x300+100+100"});
  const Geometry before = d.geometry(w.id());
  Panel p(window_cells());

  EXPECT_EQ(p.toast_of("max"), "");
  EXPECT_TRUE(Desktop::eventually([&] {
    auto st = d.window_property(w.id(), "_NET_WM_STATE");
    return has(st, "_NET_WM_STATE_MAXIMIZED_VERT") && has(st, "_NET_WM_STATE_MAXIMIZED_HORZ");
  }));
  // The state can be set before the window has its new size, so the width is waited for as well.
  // 1500 lies between the 400 it began with and the main display's 2048.
  EXPECT_TRUE(Desktop::eventually([&] { return d.geometry(w.id()).width > 1500; }));

  EXPECT_EQ(p.toast_of("max"), "");
  // The shorter word matches both the vertical and the horizontal state, so both must be gone.
  EXPECT_TRUE(Desktop::eventually([&] { return !has(d.window_property(w.id(), "_NET_WM_STATE"), "MAXIMIZED"); }));
  EXPECT_TRUE(Desktop::eventually([&] { return d.geometry(w.id()) == before; })) << d.geometry(w.id()).width;

  EXPECT_EQ(p.toast_of("min"), "");
  EXPECT_TRUE(Desktop::eventually([&] { return has(d.window_property(w.id(), "WM_STATE"), "Iconic"); }));
}

TEST(Windows, CloseAsksTheWindowToClose) {
  AppWindow w("appone");
  Panel p(window_cells());
  EXPECT_EQ(p.toast_of("close"), "");
  // The window itself reports the request, which shows that it was asked and not killed.
  EXPECT_TRUE(w.wait_lines([](const auto& l) { return !l.empty() && l.back() == "delete-window"; }));
}

TEST(Windows, ToTheVirtualDisplayAndBackKeepsTheOffset) {
  Desktop& d = desktop();
  AppWindow w("appone", {"--geometry", "400x300+100+100"});
  const Geometry home = d.geometry(w.id());
  Panel p(window_cells());

  EXPECT_EQ(p.toast_of("vd"), "");
  // DUMMY1 begins at x 2048, right of DUMMY0.
  const Geometry on_vd{home.x + 2048, home.y, home.width, home.height};
  // Both displays begin at y 0, so only x changes: a window at x 100 is expected at 2148. Its size
  // stays, as it fits into 1280x720.
  EXPECT_TRUE(Desktop::eventually([&] { return d.geometry(w.id()) == on_vd; })) << d.geometry(w.id()).x;
  // Already there: nothing moves.
  EXPECT_EQ(p.toast_of("vd"), "");
  EXPECT_EQ(d.geometry(w.id()), on_vd);

  EXPECT_EQ(p.toast_of("main"), "");
  EXPECT_TRUE(Desktop::eventually([&] { return d.geometry(w.id()) == home; })) << d.geometry(w.id()).x;
}

TEST(Windows, AWindowLargerThanTheTargetShrinksToItsTopLeft) {
  Desktop& d = desktop();
  AppWindow w("appone", {"--geometry", "1800x1000+50+50"});
  Panel p(window_cells());
  EXPECT_EQ(p.toast_of("vd"), "");
  // The geometry is that of the window inside its frame, so the extents are taken off the
  // display's size. With extents 1, 1, 20, 5 the window would be 1278x695 at (2049, 20).
  const auto e = frame_extents(w.id());
  ASSERT_EQ(e.size(), 4u);
  // The frame fills the 1280x720 display from its corner at (2048, 0).
  const Geometry want{2048 + e[0], e[2], 1280 - e[0] - e[1], 720 - e[2] - e[3]};
  EXPECT_TRUE(Desktop::eventually([&] { return d.geometry(w.id()) == want; }))
      << d.geometry(w.id()).x << "," << d.geometry(w.id()).y << " " << d.geometry(w.id()).width << "x"
      << d.geometry(w.id()).height;
}

TEST(Windows, ShowingTheDesktopTogglesAndLeavesNoActiveWindow) {
  Desktop& d = desktop();
  AppWindow w("appone");
  Panel p(window_cells());
  EXPECT_EQ(p.toast_of("desk"), "");
  EXPECT_TRUE(Desktop::eventually([&] { return has(d.root_property("_NET_SHOWING_DESKTOP"), "= 1"); }));
  // Waited for before the next press, which could otherwise still find appone active and maximize
  // it.
  EXPECT_TRUE(Desktop::eventually([&] { return d.active_window() == "0x0"; }));
  EXPECT_EQ(p.toast_of("max"), "前面のウィンドウがありません");
  EXPECT_EQ(p.toast_of("desk"), "");
  EXPECT_TRUE(Desktop::eventually([&] { return has(d.root_property("_NET_SHOWING_DESKTOP"), "= 0"); }));
}

TEST(Windows, ActionsTheWindowDoesNotOfferAndUnknownNames) {
  // One panel serves both windows. Each block closes its window before the next one opens, so the
  // cells act on the window at hand.
  Panel p(window_cells());
  {
    AppWindow fixed("appone", {"--fixed"});
    EXPECT_EQ(p.toast_of("max"), "このウィンドウにはそのボタンがありません");
    EXPECT_EQ(p.toast_of("odd"), "知らない操作です: shrink");
  }
  {
    AppWindow keep("appone", {"--no-close"});
    EXPECT_EQ(p.toast_of("close"), "このウィンドウにはそのボタンがありません");
    EXPECT_TRUE(keep.running());
    // Minimize has no such refusal: it is always asked for.
    EXPECT_EQ(p.toast_of("min"), "");
  }
}

TEST(Windows, WithoutTheVirtualDisplay) {
  Desktop& d = desktop();
  AppWindow w("appone", {"--geometry", "400x300+100+100"});
  Panel p(window_cells());
  d.run("xrandr --output DUMMY1 --off");
  EXPECT_EQ(p.toast_of("vd"), "仮想ディスプレイが見つかりません");
  // A mode of another name is not the virtual display.
  d.run("xrandr --newmode other-1024x768 65.0 1024 1048 1184 1344 768 771 777 806 -hsync -vsync; "
        "xrandr --addmode DUMMY1 other-1024x768; xrandr --output DUMMY1 --mode other-1024x768 --right-of DUMMY0");
  // DUMMY1 must really be a monitor in the other mode, or the refusal below would only repeat the
  // case of the display being off.
  ASSERT_NE(d.run("xrandr --listmonitors").find("DUMMY1"), std::string::npos);
  EXPECT_EQ(p.toast_of("vd"), "仮想ディスプレイが見つかりません");
  // The mode's name makes it the virtual display again, for the last press and for later tests.
  d.run("xrandr --output DUMMY1 --mode quillmar-1280x720 --right-of DUMMY0");
  EXPECT_EQ(p.toast_of("vd"), "");
}

TEST(Windows, WithoutAWindowManager) {
  Desktop& d = desktop();
  AppWindow w("appone");
  Panel p(window_cells());
  d.stop_window_manager();
  // Its root property may stay behind; the window it names is gone.
  EXPECT_EQ(p.toast_of("max"), "前面のアプリが分かりません");
  // The unknown name gets the same answer: the window in front is looked for before the
  // operation's name is judged.
  EXPECT_EQ(p.toast_of("odd"), "前面のアプリが分かりません");
  EXPECT_EQ(p.toast_of("desk"), "前面のアプリが分かりません");
  d.start_window_manager();
  // The last press needs a window in front. It also shows that a panel started earlier works with
  // the new window manager.
  w.activate();
  EXPECT_EQ(p.toast_of("max"), "");
}
