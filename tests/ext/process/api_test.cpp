// Extensions calling the application's API, and pages calling extensions
// through "/api/ext/:id/*path".
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>

#include "ext/support/harness.h"

using namespace exttest;

namespace {

class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_ = install_.add(install_.user(), "fx", "", Json{{"enabledByDefault", true}});
    other_ = install_.add(install_.user(), "other", "", Json{{"enabledByDefault", true}});
    app_ = std::make_unique<App>(install_);
    ASSERT_TRUE(wait_report(fx_)) << app_->log();
    ASSERT_TRUE(wait_report(other_)) << app_->log();
    host_ = std::make_unique<Page>(*app_, Page::Role::Desktop);
  }

  // The next line extension `id` echoed that has this "type".
  Json got_of(const std::string& id, const std::string& type) {
    auto m = host_->next_where([&](const Json& v) {
      return v.value("type", "") == "ext" && v.value("ext", "") == id && v.contains("got") &&
             v["got"].value("type", "") == type;
    });
    return m ? (*m)["got"] : Json();
  }

  // fx's "api" line with these members, and the "api-response" it got.
  Json call(Json members) {
    host_->command("fx", "api", Json{{"call", std::move(members)}});
    return got_of("fx", "api-response");
  }

  Install install_;
  fs::path fx_, other_;
  std::unique_ptr<App> app_;
  std::unique_ptr<Page> host_;
};

}  // namespace

TEST_F(Api, CallsRunThroughTheApplicationsOwnRoutes) {
  auto r = call(Json{{"reqId", 7}, {"path", "/api/state"}});
  EXPECT_EQ(r["reqId"], 7);
  EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(r["body"]["showCursor"], true);
  EXPECT_EQ(r["body"]["phase"], "idle");

  r = call(Json{{"reqId", "mine"}, {"method", "POST"}, {"path", "/api/cursor"}, {"body", {{"show", false}}}});
  EXPECT_EQ(r, (Json{{"body", {{"ok", true}, {"showCursor", false}}}, {"reqId", "mine"}, {"status", 200}, {"type", "api-response"}}));
  EXPECT_EQ(app_->get("/api/state").json()["showCursor"], false);

  // A route's plain-text refusal comes back as a JSON string.
  r = call(Json{{"reqId", 1}, {"method", "POST"}, {"path", "/api/cursor"}, {"body", {{"show", "x"}}}});
  EXPECT_EQ(r["status"], 422);
  EXPECT_TRUE(r["body"].is_string()) << r.dump();
}

TEST_F(Api, RefusalsAndEdgeCases) {
  struct Case {
    Json call;
    int status;
    Json body;
  };
  const Json path_error{{"error", "path は /api/ で始めてください"}};
  const Case cases[] = {
      {{{"reqId", 1}, {"path", "api/state"}}, 400, path_error},
      {{{"reqId", 2}, {"path", "/api"}}, 400, path_error},
      {{{"reqId", 3}}, 400, path_error},
      {{{"reqId", 4}, {"path", "/api/key/regenerate"}, {"method", "POST"}},
       403,
       {{"error", "接続キーの操作は拡張機能からは呼べません"}}},
      // A lower-case method is sent as written and matches no route.
      {{{"reqId", 5}, {"path", "/api/state"}, {"method", "get"}}, 405, ""},
      {{{"reqId", 6}, {"path", "/api/state"}, {"method", "GE T"}}, 400, {{"error", "invalid HTTP method"}}},
      {{{"reqId", 7}, {"path", "/api/state x"}}, 400, {{"error", "invalid uri character"}}},
      // An empty reply body is the empty string.
      {{{"reqId", 8}, {"path", "/api/nothing-here"}}, 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call.dump());
    auto r = call(c.call);
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["body"], c.body);
    EXPECT_EQ(r["reqId"], c.call["reqId"]);
  }
  auto r = call(Json{{"path", "/api/state"}});
  EXPECT_TRUE(r.contains("reqId") && r["reqId"].is_null()) << r.dump();
}

TEST_F(Api, NoFormOfTheKeyRoutesChangesTheKey) {
  const std::string key = app_->key();
  const char* paths[] = {"/api/key/regenerate",     "/api/%6Bey/regenerate",  "/api//key/regenerate",
                         "/api/key%2Fregenerate",   "/api/./key/regenerate",  "/api/x/../key/regenerate",
                         "/api/KEY/regenerate",     "/api/key/regenerate?x=1"};
  int n = 0;
  for (const char* path : paths) {
    for (const char* method : {"POST", "post"}) {
      auto r = call(Json{{"reqId", ++n}, {"method", method}, {"path", path}});
      EXPECT_NE(r["status"], 200) << path << " " << method;
    }
  }
  std::ifstream in(install_.config() / "access_key");
  std::string stored;
  std::getline(in, stored);
  EXPECT_EQ(stored, key);
  EXPECT_EQ(app_->get("/api/state").status, 200) << "the old key still opens the API";
}

TEST_F(Api, ForwardedCallsBecomeExtApiLinesAndTheirAnswersTheReply) {
  auto r = app_->http("GET", "/api/ext/fx/panel-config?page=2");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "application/json");
  // The test is on the computer itself: the line says so.
  EXPECT_EQ(r.json(), (Json{{"body", nullptr}, {"loopback", true}, {"method", "GET"}, {"path", "panel-config"}, {"reqId", 1},
                            {"type", "ext-api"}}));

  r = app_->http("POST", "/api/ext/fx/a%20b/c", "not json", {{"content-type", "text/plain"}});
  EXPECT_EQ(r.json(), (Json{{"body", nullptr}, {"loopback", true}, {"method", "POST"}, {"path", "a b/c"}, {"reqId", 2},
                            {"type", "ext-api"}}));
  r = app_->http("PUT", "/api/ext/fx/x", R"({"a":[1]})");
  EXPECT_EQ(r.json()["body"], (Json{{"a", {1}}}));
  EXPECT_EQ(r.json()["method"], "PUT");

  struct Case {
    Json reply;
    int status;
    Json body;
  };
  // A status no HTTP reply can end with is the extension's fault, said as such.
  auto bad = [](const char* shown) {
    return Json{{"error", "拡張機能が HTTP にない状態コード " + std::string(shown) + " で答えました"}, {"ok", false}};
  };
  const Case cases[] = {
      {{{"body", {{"k", 1}}}}, 200, {{"k", 1}}},
      {{{"status", 413}, {"body", "too-large"}}, 413, "too-large"},
      {{{"status", 201}}, 201, nullptr},
      {{{"status", 599}, {"body", 1}}, 599, 1},
      {{{"status", 1000}, {"body", {{"k", 1}}}}, 502, bad("1000")},
      {{{"status", 600}, {"body", 1}}, 502, bad("600")},
      {{{"status", 99}, {"body", 1}}, 502, bad("99")},
      {{{"status", 0}, {"body", 1}}, 502, bad("0")},
      {{{"status", -1}, {"body", 1}}, 502, bad("-1")},
      {{{"status", 200.5}, {"body", 1}}, 502, bad("200.5")},
      {{{"status", 101}, {"body", 1}}, 502, bad("101")},
      {{{"status", "404"}, {"body", true}}, 502, bad("string")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    r = app_->post("/api/ext/fx/answer", Json{{"reply", c.reply}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.json(), c.body);
  }

  // A status that carries no content goes on as it is, without the body.
  for (int status : {204, 304}) {
    SCOPED_TRACE(status);
    r = app_->post("/api/ext/fx/answer", Json{{"reply", {{"status", status}, {"body", {{"dropped", true}}}}}});
    EXPECT_EQ(r.status, status) << app_->log();
    EXPECT_EQ(r.body, "");
  }

  EXPECT_EQ(app_->http("GET", "/api/ext/nope/x").status, 404);
  EXPECT_EQ(app_->http("GET", "/api/ext/nope/x").body, "");
}

// A forwarded body only passes through: the extension gets the client's own
// text on one line, not a copy rebuilt from its values (which for a body of
// tiny values takes many times its length).
// A phone's call (from another address, with the key) is told apart from
// the desktop page's: only the computer's own calls say "loopback".
TEST_F(Api, AForwardedCallSaysWhenItComesFromTheComputerItself) {
  auto lan = testsupport::lan_address();
  ASSERT_TRUE(lan) << "no address but loopback";
  auto phone = testsupport::http(testsupport::HttpPeer{.port = app_->port(), .address = *lan, .limit = WAIT},
                                 testsupport::HttpRequest{.method = "GET", .target = "/api/ext/fx/config", .key = app_->key()});
  ASSERT_EQ(phone.status, 200) << phone.body;
  EXPECT_EQ(Json::parse(phone.body),
            (Json{{"body", nullptr}, {"method", "GET"}, {"path", "config"}, {"reqId", 1}, {"type", "ext-api"}}));
  EXPECT_EQ(app_->http("GET", "/api/ext/fx/config").json()["loopback"], true);
}

TEST_F(Api, AForwardedBodyReachesTheExtensionAsTheClientWroteIt) {
  const std::string deep = std::string(129, '[') + std::string(129, ']');
  struct Case {
    std::string body;
    std::string in_line;
  } cases[] = {
      {"{ \"b\" : 1.50,\n  \"a\": [1e2, -0, 123456789012345678901234567890] }\r\n",
       R"({ "b" : 1.50,   "a": [1e2, -0, 123456789012345678901234567890] })"},
      {"\xEF\xBB\xBF [\"é\"]", R"(["é"])"},
      {"not json", "null"},
      {"", "null"},
      {deep, "null"},
      {deep.substr(1, 256), deep.substr(1, 256)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = app_->http("POST", "/api/ext/fx/line", c.body, {{"content-type", "application/json"}});
    ASSERT_EQ(r.status, 200) << app_->log();
    const std::string line = r.json().get<std::string>();
    EXPECT_EQ(line.substr(0, line.find(R"(,"loopback":true,"method":)")), R"({"body":)" + c.in_line);
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
}

TEST_F(Api, OnlyTheRightAnswerCompletesAWaitingCall) {
  auto pending = std::async(std::launch::async, [&] { return app_->http("GET", "/api/ext/fx/wait"); });
  auto line = got_of("fx", "ext-api");
  ASSERT_TRUE(line.contains("reqId")) << app_->log();
  const auto n = line["reqId"].get<std::int64_t>();
  // Another extension's answer, a number as text, a negative number: none of
  // them completes the call.
  host_->command("other", "write", Json{{"lines", {Json{{"type", "ext-api-response"}, {"reqId", n}, {"status", 500}}}}});
  host_->command("fx", "write",
                 Json{{"lines",
                       {Json{{"type", "ext-api-response"}, {"reqId", std::to_string(n)}, {"status", 501}},
                        Json{{"type", "ext-api-response"}, {"reqId", -1}, {"status", 502}},
                        Json{{"type", "ext-api-response"}, {"reqId", n}, {"status", 202}, {"body", "mine"}}}}});
  auto r = pending.get();
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.json(), "mine");
}

TEST_F(Api, ACallEndsAtOnceWhenItsExtensionStopsAndNumbersGoOnAfterARestart) {
  EXPECT_EQ(app_->http("GET", "/api/ext/fx/x").json()["reqId"], 1);
  auto pending = std::async(std::launch::async, [&] { return app_->http("GET", "/api/ext/fx/wait"); });
  while (got_of("fx", "ext-api").value("path", "wait") != "wait") {
  }
  ASSERT_TRUE(app_->set_enabled("fx", false));
  EXPECT_EQ(pending.get().status, 503);  // not the 504 of a call that waited out its time
  EXPECT_EQ(app_->http("GET", "/api/ext/fx/x").status, 503);

  ASSERT_TRUE(app_->set_enabled("fx", true));
  ASSERT_TRUE(wait_until([&] { return app_->connected("fx"); })) << app_->log();
  EXPECT_EQ(app_->http("GET", "/api/ext/fx/x").json()["reqId"], 3);
  EXPECT_EQ(app_->http("GET", "/api/ext/other/x").json()["reqId"], 1) << "numbers are counted per extension";
}

// An extension that makes many calls at once and reads its answers late gets
// every answer: a reply waits for room in its input instead of being dropped.
TEST(ApiBurst, EveryCallIsAnsweredWhenTheExtensionReadsLate) {
  constexpr std::size_t calls = 1000;
  Install install;
  auto folder = install.add(install.user(), "burst", "api-burst=" + std::to_string(calls), Json{{"enabledByDefault", true}});
  App app(install);
  auto answered = [&] {
    std::ifstream in(Install::bin(folder) / "answers.json");
    std::size_t n = 0;
    in >> n;
    return n;
  };
  EXPECT_TRUE(wait_until([&] { return answered() == calls; })) << answered() << " answered; the log:\n" << app.log();
  EXPECT_EQ(app.count("受け取らない"), 0u) << app.log();
}
