// The display number a test takes for "a display nobody runs": checked free
// and kept so while the test holds it, as other servers start on this machine.
#include <gtest/gtest.h>

#include <chrono>

#include "support/process.h"
#include "support/xserver.h"

using namespace std::chrono_literals;

TEST(TestDisplays, AnUnusedDisplayIsKeptFromServersThatStartMeanwhile) {
  testsupport::UnusedDisplay nobody;
  testsupport::UnusedDisplay another;
  EXPECT_NE(nobody.display(), another.display());
  // A server asked for that very number finds it taken, as by a running server.
  testsupport::Proc xvfb({"/usr/bin/Xvfb", nobody.display(), "-nolisten", "tcp", "-noreset"}, {});
  auto status = xvfb.wait_exit(10s);
  ASSERT_TRUE(status) << "the server took the number";
  EXPECT_NE(*status, 0);
  EXPECT_NE(xvfb.err().find("Server is already active for display"), std::string::npos) << xvfb.err();
}
