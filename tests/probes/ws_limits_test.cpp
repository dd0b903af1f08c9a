// "/ws" against what a stuck page can do: stop reading while the program
// keeps sending.
#include <gtest/gtest.h>

#include <string>

#include "rt/json.h"
#include "support/program.h"

using namespace std::chrono_literals;
using testsupport::Program;
using testsupport::WsPage;

TEST(WsProbe, PhoneThatStopsReadingIsClosedOnceTooMuchWaitsForIt) {
  Program program;
  WsPage desktop(program.port(), program.key());
  desktop.send(R"({"type":"register-host"})");
  ASSERT_TRUE(desktop.read_until_type("vd-status")) << program.log();

  // The phone registers, then reads nothing more; its socket buffers little.
  WsPage stuck(program.port(), program.key(), WsPage::Options{.receive_buffer = 64 * 1024});
  stuck.send(R"({"type":"register-mobile"})");
  auto id_msg = stuck.read_until_type("your-id");
  ASSERT_TRUE(id_msg) << program.log();
  const std::string id = rt::Json::parse(*id_msg).value("id", "");
  ASSERT_TRUE(desktop.read_until_type("mobile-joined")) << program.log();

  // 48 panel views of 1 MiB each go to every phone: far more than the
  // connection may hold back.
  const std::string body = rt::dump(rt::Json{{"ext", std::string(1u << 20, 'p')}});
  for (int i = 0; i < 48; ++i) {
    auto r = testsupport::http(program.port(), "POST", "/api/panel-view", program.key(), body);
    ASSERT_EQ(r.status, 200) << i << "\n" << program.log();
  }
  auto left = desktop.read_until_type("mobile-left");
  ASSERT_TRUE(left) << "the phone that stopped reading is still connected\n" << program.log();
  EXPECT_EQ(rt::Json::parse(*left).value("id", ""), id);
  EXPECT_TRUE(stuck.ended_by_server()) << program.log();
  EXPECT_NE(program.log().find("waiting for a page that does not read"), std::string::npos) << program.log();
}
