// The permission probes against a real X server started by the test.

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/server_fixture.h"
#include "platform/permissions.h"
#include "server/auth.h"
#include "support/xserver.h"

namespace servertest {
namespace {

class PermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override { server::auth::load_or_create_key(); }
  std::string permissions() {
    auto r = fetch(srv.port(), http::verb::get, "/api/permissions?key=" + server::auth::current_key());
    EXPECT_EQ(r.result(), http::status::ok);
    return r.body();
  }
  TempHome home;
  TestServer srv;
};

TEST_F(PermissionsTest, GrantedOnAnXServerWithShmAndXTest) {
  auto x = testsupport::XServer::start(testsupport::XServer::Kind::Xvfb, 640, 480);
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("XDG_SESSION_TYPE");
  EXPECT_EQ(permissions(), R"({"accessibility":"granted","screenCapture":"granted"})");
}

TEST_F(PermissionsTest, WaylandSessionCannotBeCaptured) {
  auto x = testsupport::XServer::start(testsupport::XServer::Kind::Xvfb, 640, 480);
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  auto p = platform::permissions();
  ::unsetenv("XDG_SESSION_TYPE");
  EXPECT_FALSE(p.screen_capture);
  EXPECT_TRUE(p.accessibility);
}

TEST_F(PermissionsTest, DeniedWithoutADisplay) {
  ::setenv("DISPLAY", ":9876", 1);  // nobody listens there
  EXPECT_EQ(permissions(), R"({"accessibility":"denied","screenCapture":"denied"})");
  ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace servertest
