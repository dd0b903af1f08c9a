#include <gtest/gtest.h>

#include "platform/display.h"
#include "support/xserver.h"

using testsupport::XServer;

TEST(Monitors, XvfbHasOneMonitorOfTheScreenSize) {
  auto x = XServer::start(XServer::Kind::Xvfb, 1600, 900);
  auto list = platform::monitors();
  ASSERT_TRUE(list.ok()) << list.error().chain();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].width, 1600u);
  EXPECT_EQ((*list)[0].height, 900u);
  EXPECT_EQ((*list)[0].x, 0);
}

TEST(Monitors, DummyXorgListsASecondMonitorOnceEnabled) {
  auto x = XServer::start(XServer::Kind::DummyXorg);
  int rc = 0;
  testsupport::run_command("xrandr --newmode qmtest 80.0 1280 1328 1360 1440 720 723 728 741 -hsync +vsync 2>&1 && "
                           "xrandr --addmode DUMMY1 qmtest && xrandr --output DUMMY1 --mode qmtest --right-of DUMMY0",
                           &rc);
  ASSERT_EQ(rc, 0);
  auto list = platform::monitors();
  ASSERT_TRUE(list.ok()) << list.error().chain();
  ASSERT_GE(list->size(), 2u);
  bool found = false;
  for (const auto& m : *list) {
    if (m.name == "DUMMY1") {
      found = true;
      EXPECT_EQ(m.width, 1280u);
      EXPECT_EQ(m.height, 720u);
      EXPECT_GT(m.x, 0);
    }
  }
  EXPECT_TRUE(found);
}

TEST(Monitors, NoDisplayIsAnErrorValue) {
  unsetenv("DISPLAY");
  auto list = platform::monitors();
  EXPECT_FALSE(list.ok());
}
