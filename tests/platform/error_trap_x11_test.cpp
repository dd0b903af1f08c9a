// X errors as values: what a trap reports and what it leaves to others.
#include <gtest/gtest.h>

#include "platform/x11/xlib.h"
#include "support/xserver.h"

using platform::x11::ErrorTrap;
using testsupport::XServer;

namespace {

constexpr Window NO_SUCH_WINDOW = 0x1fffffff;

TEST(ErrorTrap, ReportsTheErrorsOfItsOwnRequestsOnly) {
  auto x = XServer::start(XServer::Kind::Xvfb, 640, 480);
  auto d = platform::x11::open_display();
  ASSERT_TRUE(d.ok()) << d.error().chain();
  Display* dpy = d->get();
  {
    // No reply to wait for: the error comes later, and is still caught.
    ErrorTrap trap(dpy);
    XMapWindow(dpy, NO_SUCH_WINDOW);
    auto r = trap.check("XMapWindow");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().message.find("BadWindow"), std::string::npos) << r.error().message;
  }
  // A failure sent before the trap is not the trap's.
  XMapWindow(dpy, NO_SUCH_WINDOW);
  {
    ErrorTrap trap(dpy);
    EXPECT_NE(XInternAtom(dpy, "WM_NAME", True), None);
    EXPECT_TRUE(trap.check("XInternAtom").ok());
  }
  // After an answered request nothing is waited for, and a failing one sent
  // after it is caught all the same.
  {
    ErrorTrap trap(dpy);
    EXPECT_NE(XInternAtom(dpy, "WM_CLASS", True), None);
    XMapWindow(dpy, NO_SUCH_WINDOW);
    EXPECT_FALSE(trap.check("XMapWindow").ok());
    EXPECT_TRUE(trap.check("nothing since").ok());
  }
}

}  // namespace
