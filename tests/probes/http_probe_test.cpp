// Requests a local page or a LAN peer could send to trick the guard: two
// Host fields, and framing the key-carrying pages from another page.
#include <gtest/gtest.h>

#include <string>

#include "support/program.h"

using testsupport::Program;

TEST(HttpProbe, TwoHostFieldsAreRefusedWhicheverComesFirst) {
  Program program;
  const std::string port = std::to_string(program.port());
  const std::string hosts[][2] = {{"127.0.0.1:" + port, "evil.example"}, {"evil.example", "127.0.0.1:" + port},
                                  {"127.0.0.1:" + port, "127.0.0.1:" + port}};
  for (const auto& h : hosts) {
    SCOPED_TRACE(h[0] + " then " + h[1]);
    auto r = testsupport::http_raw(program.port(), "GET /api/state HTTP/1.1\r\nHost: " + h[0] + "\r\nHost: " + h[1] +
                                                       "\r\nX-Quillmar-Key: " + program.key() +
                                                       "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(r.status, 400) << r.body;
  }
  // One Host field: served.
  EXPECT_EQ(testsupport::http(program.port(), "GET", "/api/state", program.key()).status, 200);
}

TEST(HttpProbe, TheTwoPagesMayNotBeFramed) {
  Program program;
  for (const char* path : {"/", "/mobile"}) {
    SCOPED_TRACE(path);
    auto r = testsupport::http(program.port(), "GET", path, program.key());
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.count("content-security-policy"), 1u);
    EXPECT_EQ(r.header("content-security-policy").value_or(""), "frame-ancestors 'none'");
  }
}
