// What the server tells of the pointer's moves: every move of a device
// (XTest here, as the phones' input is injected), and no warp.
#include <gtest/gtest.h>
#include <poll.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/cursor.h"
#include "support/xserver.h"

using testsupport::XServer;

namespace {

// Whether the watcher's descriptor becomes readable within `ms`.
bool readable_within(const platform::PointerMoves& m, int ms) {
  pollfd p{m.fd(), POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

}  // namespace

TEST(PointerMoves, DeviceMovesAreToldAndNothingElse) {
  auto x = XServer::start(XServer::Kind::Xvfb, 800, 600);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  platform::PointerMoves moves;
  ASSERT_GE(moves.fd(), 0);
  EXPECT_FALSE(moves.take());

  struct Case {
    std::string what;
    std::function<void()> act;
    bool told;
  };
  const std::vector<Case> cases{
      {"nothing", [] {}, false},
      {"an injected move", [&] { XTestFakeMotionEvent(d, -1, 100, 120, 0); }, true},
      {"an injected relative move", [&] { XTestFakeRelativeMotionEvent(d, 5, -3, 0); }, true},
      {"a warp by a program", [&] { XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 400, 300); }, false},
      {"a click without moving", [&] {
         XTestFakeButtonEvent(d, 1, True, 0);
         XTestFakeButtonEvent(d, 1, False, 0);
       }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    XSync(d, False);
    EXPECT_EQ(readable_within(moves, c.told ? 2000 : 200), c.told);
    EXPECT_EQ(moves.take(), c.told);
    EXPECT_FALSE(moves.take());  // told once
  }
  XCloseDisplay(d);
}

// The server going away wakes the watcher; from then on it tells "may have
// moved" at once, never waiting on the dead connection (Xlib would, forever,
// on the thread that asked).
TEST(PointerMoves, AServerThatWentAwayIsToldAndNeverWaitedOn) {
  std::optional<XServer> x(XServer::start(XServer::Kind::Xvfb, 800, 600));
  auto moves = std::make_shared<platform::PointerMoves>();
  ASSERT_GE(moves->fd(), 0);
  const int fd = moves->fd();
  x.reset();
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);

  auto done = std::make_shared<std::promise<std::vector<bool>>>();
  auto answered = done->get_future();
  // Detached: a take() that hangs must fail the test, not hang it.
  std::thread([moves, done] {
    std::vector<bool> told;
    for (int i = 0; i < 3; ++i) {
      told.push_back(moves->take());
    }
    done->set_value(told);
  }).detach();
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "take() waits on a dead server";
  const auto told = answered.get();
  EXPECT_TRUE(told.back());
  EXPECT_EQ(moves->fd(), -1);
}
