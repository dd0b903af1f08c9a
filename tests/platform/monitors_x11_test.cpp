#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "platform/display.h"
#include "platform/x11/xlib.h"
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
  // Read once before the change: the connection kept open must not give the
  // old answer afterwards.
  auto before = platform::monitors();
  ASSERT_TRUE(before.ok()) << before.error().chain();
  ASSERT_EQ(before->size(), 1u);
  ASSERT_EQ(testsupport::enable_second_output(), 0);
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

  int rc = 0;
  testsupport::run_command("xrandr --output DUMMY1 --off", &rc);
  ASSERT_EQ(rc, 0);
  auto after = platform::monitors();
  ASSERT_TRUE(after.ok()) << after.error().chain();
  EXPECT_EQ(after->size(), 1u);
}

TEST(Monitors, ThreadsReadTheListAtOnceWhileAnOutputComesAndGoes) {
  auto x = XServer::start(XServer::Kind::DummyXorg);
  ASSERT_EQ(testsupport::enable_second_output(), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto list = platform::monitors();
        if (!list.ok() || list->empty() || list->size() > 2) {
          ++bad;
        }
        ++reads;
      }
    });
  }
  int rc = 0;
  for (int i = 0; i < 3 && rc == 0; ++i) {
    testsupport::run_command("xrandr --output DUMMY1 --off && xrandr --output DUMMY1 --mode qm1280x720 --right-of DUMMY0",
                             &rc);
  }
  stop = true;
  for (auto& t : readers) {
    t.join();
  }
  EXPECT_EQ(rc, 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  auto list = platform::monitors();
  ASSERT_TRUE(list.ok()) << list.error().chain();
  EXPECT_EQ(list->size(), 2u);
}

// A pointer sample and a picture each need the list: it is kept, so reading
// it asks the server nothing. While another client holds the server grabbed,
// any request of ours would wait for the grab's end.
TEST(Monitors, TheKeptListIsReadWithoutAskingTheServer) {
  auto x = XServer::start(XServer::Kind::Xvfb, 1600, 900);
  ASSERT_TRUE(platform::monitors().ok());
  auto holder = platform::x11::open_display();
  ASSERT_TRUE(holder.ok());
  XGrabServer(holder->get());
  XSync(holder->get(), False);
  std::atomic<bool> answered{false};
  std::thread reader([&] {
    auto list = platform::monitors();
    answered = list.ok() && list->size() == 1;
  });
  // Long enough for any round trip; released after, so a failing run ends.
  for (int i = 0; i < 200 && !answered; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const bool while_grabbed = answered.load();
  XUngrabServer(holder->get());
  XSync(holder->get(), False);
  reader.join();
  EXPECT_TRUE(while_grabbed);
}

// What the server says of a change: RandR's notifies for outputs and the
// screen, the root window's ConfigureNotify alone for a monitor set without
// an output. Each is in the next read.
TEST(Monitors, EveryKindOfChangeIsInTheNextRead) {
  auto x = XServer::start(XServer::Kind::DummyXorg);
  struct Step {
    const char* command;
    std::vector<std::string> names;
  } steps[] = {
      {"xrandr --output DUMMY1 --mode qm1280x720 --right-of DUMMY0", {"DUMMY0", "DUMMY1"}},
      {"xrandr --output DUMMY1 --off", {"DUMMY0"}},
      {"xrandr --setmonitor SIDE 800/200x600/150+0+0 none", {"DUMMY0", "SIDE"}},
      {"xrandr --delmonitor SIDE", {"DUMMY0"}},
  };
  ASSERT_EQ(testsupport::enable_second_output(), 0);
  ASSERT_EQ(testsupport::run_command("xrandr --output DUMMY1 --off && echo ok"), "ok\n");
  ASSERT_TRUE(platform::monitors().ok());
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command);
    int rc = 0;
    testsupport::run_command(step.command, &rc);
    ASSERT_EQ(rc, 0);
    auto list = platform::monitors();
    ASSERT_TRUE(list.ok()) << list.error().chain();
    std::vector<std::string> names;
    for (const auto& m : *list) {
      names.push_back(m.name);
    }
    EXPECT_EQ(names, step.names);
  }
}

TEST(Monitors, ALostServerNeverEndsTheProcess) {
  {
    std::optional<XServer> x;
    x.emplace(XServer::start(XServer::Kind::Xvfb, 1600, 900));
    ASSERT_TRUE(platform::monitors().ok());
    // The server goes away under the open connection and another one starts.
    x.reset();
    x.emplace(XServer::start(XServer::Kind::Xvfb, 800, 600));
    auto list = platform::monitors();
    ASSERT_TRUE(list.ok()) << list.error().chain();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].width, 800u);
    EXPECT_EQ((*list)[0].height, 600u);
    x.reset();
    // A display nobody runs: nothing answers.
    testsupport::UnusedDisplay nobody;
    setenv("DISPLAY", nobody.display().c_str(), 1);
    EXPECT_FALSE(platform::monitors().ok());
  }
  unsetenv("DISPLAY");
  EXPECT_FALSE(platform::monitors().ok());
}

TEST(Monitors, NoDisplayIsAnErrorValue) {
  unsetenv("DISPLAY");
  auto list = platform::monitors();
  EXPECT_FALSE(list.ok());
}
