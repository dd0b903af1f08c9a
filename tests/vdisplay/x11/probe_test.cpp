// The "vdisplay-probe" sub-mode as a user runs it.
#include <gtest/gtest.h>

#include <regex>

#include "support/xserver.h"

using testsupport::run_command;
using testsupport::XServer;

namespace {

// Without a spare output both rounds say why no display was made, in the
// round's own block, and the command still succeeds.
TEST(VDisplayProbe, OnXvfbEachRoundReportsTheFailedCreate) {
  auto x = XServer::start(XServer::Kind::Xvfb, 1280, 720);
  int rc = -1;
  std::string out = run_command(std::string(QM_BINARY_DIR) + "/bin/quillmar vdisplay-probe 2>/dev/null", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(std::regex_match(out, std::regex("=== hiDPI=0 ===\ncreate failed: [^\n]+\n"
                                               "=== hiDPI=1 ===\ncreate failed: [^\n]+\n")))
      << out;
}

}  // namespace
