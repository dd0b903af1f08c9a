// Keys and buttons a client pressed through XTest and never let go of: they
// stay down on the server after it is gone, until someone lets go of them.
#include <gtest/gtest.h>

#include "platform/input.h"
#include "support/x_input_state.h"
#include "support/xserver.h"

namespace {

using testsupport::XServer;

TEST(HeldInput, WhatAClientLeftDownOnTheXTestDevicesIsLetGo) {
  auto x = XServer::start(XServer::Kind::Xvfb, 800, 600);
  EXPECT_EQ(*platform::release_held_input(), platform::ReleasedInput{}) << "nothing held, nothing done";

  testsupport::press_and_leave({"Alt_L", "a"}, {1});
  ASSERT_EQ(testsupport::keys_down(), (std::vector<std::string>{"a", "Alt_L"}));
  ASSERT_EQ(testsupport::buttons_down(), std::vector<unsigned>{1});

  auto released = platform::release_held_input();
  ASSERT_TRUE(released.ok()) << released.error().chain();
  EXPECT_EQ(released->keys.size(), 2u);
  EXPECT_EQ(released->buttons, std::vector<std::uint32_t>{1});
  EXPECT_EQ(testsupport::keys_down(), std::vector<std::string>{});
  EXPECT_EQ(testsupport::buttons_down(), std::vector<unsigned>{});
}

TEST(HeldInput, WithoutAServerItIsAnError) {
  testsupport::UnusedDisplay nobody;
  setenv("DISPLAY", nobody.display().c_str(), 1);
  EXPECT_FALSE(platform::release_held_input().ok());
  unsetenv("DISPLAY");
}

}  // namespace
