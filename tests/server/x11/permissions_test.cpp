// The permission probes against a real X server started by the test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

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

// Granted on an X server whose root window can be read, with MIT-SHM or
// without it; in a Wayland session (only Xwayland reachable) capture is
// denied, with that reason for the desktop page.
TEST_F(PermissionsTest, CaptureOnXServersAndInWaylandSessions) {
  struct Case {
    const char* name;
    std::vector<std::string> xvfb_args;
    std::vector<std::pair<const char*, const char*>> env;
    const char* reply;
  } cases[] = {
      {"X11 session", {}, {}, R"({"accessibility":"granted","screenCapture":"granted"})"},
      {"no MIT-SHM", {"-extension", "MIT-SHM"}, {}, R"({"accessibility":"granted","screenCapture":"granted"})"},
      {"XDG_SESSION_TYPE", {}, {{"XDG_SESSION_TYPE", "wayland"}},
       R"({"accessibility":"granted","screenCapture":"denied","screenCaptureReason":"wayland"})"},
      {"WAYLAND_DISPLAY", {}, {{"XDG_SESSION_TYPE", "x11"}, {"WAYLAND_DISPLAY", "wayland-0"}},
       R"({"accessibility":"granted","screenCapture":"denied","screenCaptureReason":"wayland"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = testsupport::XServer::start(testsupport::XServer::Kind::Xvfb, 640, 480, c.xvfb_args);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
    for (const auto& [k, v] : c.env) {
      ::setenv(k, v, 1);
    }
    EXPECT_EQ(permissions(), c.reply);
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
  }
}

TEST_F(PermissionsTest, DeniedWithoutADisplay) {
  testsupport::UnusedDisplay nobody;
  ::setenv("DISPLAY", nobody.display().c_str(), 1);
  EXPECT_EQ(permissions(), R"({"accessibility":"denied","screenCapture":"denied","screenCaptureReason":"no-display"})");
  ::unsetenv("DISPLAY");
}

}  // namespace
}  // namespace servertest
