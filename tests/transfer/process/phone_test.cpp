// What a phone holding the key may not do: change what the computer runs or
// where a stored secret goes. Against the real program with the real
// extensions built beside it, called from another address of this machine
// as a phone on the network would call.
#include <gtest/gtest.h>

#include "program.h"
#include "rt/files.h"

using namespace tp;

namespace {

std::string settings_archive() {
  rt::Json settings = {{"app", "2.0.0"},
                       {"extensions", {{"ferntile", {{"enabled", false}}}}},
                       {"format", "quillmar-settings"},
                       {"quillmar", {{"showCursor", false}, {"highFps", true}}},
                       {"version", 1}};
  return transfer::zip::write({{"quillmar.json", settings.dump(2)}});
}

rt::Json ran_by_a_press(const std::string& marker) {
  rt::Json cell = {{"action", {{"kind", "command"}, {"program", "touch " + marker}}}};
  return {{"profiles", rt::Json::array({{{"id", "p"}, {"pages", rt::Json::array({{{"id", "g"}, {"cells", {{"x", cell}}}}})}}})}};
}

}  // namespace

TEST(PhoneCalls, WritesThatChangeWhatRunsAreTheComputersAlone) {
  auto lan = lan_address();
  if (!lan) {
    GTEST_SKIP() << "this machine has no address besides loopback";
  }
  Home home;
  home.write(home.config() / "settings.json", R"({"extensions": {"quillpad": {"enabled": true}}})");
  testsupport::Program q({.config_root = home.root().string(),
                          .env = home.env(),
                          .unset = {"DISPLAY", "XDG_DOWNLOAD_DIR", "SPDLOG_LEVEL"},
                          .start_wait = WAIT});
  ASSERT_TRUE(q.wait_log("拡張機能 ferntile を起動しました", WAIT)) << q.log();
  ASSERT_TRUE(q.wait_log("拡張機能 quillpad を起動しました", WAIT)) << q.log();
  auto from_phone = [&](const std::string& method, const std::string& target, const std::string& body = {}) {
    return request(*lan, q.port(), method, target, q.key(), body,
                   target.starts_with("/api/settings") ? "application/zip" : "application/json");
  };
  auto from_computer = [&](const std::string& method, const std::string& target, const std::string& body = {}) {
    return request("127.0.0.1", q.port(), method, target, q.key(), body, "application/json");
  };
  const std::string marker = (home.root() / "ran").string();
  const auto ferntile_before = from_computer("GET", "/api/ext/ferntile/config").json();
  const auto quillpad_before = from_computer("GET", "/api/ext/quillpad/config").json();
  const auto state_before = from_computer("GET", "/api/state").json();
  ASSERT_FALSE(ferntile_before.is_discarded()) << q.log();

  struct Case {
    std::string method;
    std::string target;
    std::string body;
  } writes[] = {
      {"PUT", "/api/ext/ferntile/config", ran_by_a_press(marker).dump()},
      {"PUT", "/api/ext/ferntile/secrets", R"({"obs": {"password": "guess"}})"},
      {"PUT", "/api/ext/quillpad/config", quillpad_before.dump()},
      {"POST", "/api/settings/import", settings_archive()},
      {"POST", "/api/settings/export", ""},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.method + " " + w.target);
    auto r = from_phone(w.method, w.target, w.body);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.json(), (rt::Json{{"error", "PC 本体からのみ操作できます"}, {"ok", false}}));
  }
  // Nothing of it arrived: configurations, switches and extensions as they
  // were, no archive in Downloads.
  EXPECT_EQ(from_computer("GET", "/api/ext/ferntile/config").json(), ferntile_before);
  EXPECT_EQ(from_computer("GET", "/api/ext/quillpad/config").json(), quillpad_before);
  EXPECT_EQ(from_computer("GET", "/api/state").json(), state_before);
  EXPECT_FALSE(fs::exists(home.downloads()));
  EXPECT_EQ(q.count("拡張機能 ferntile が終了しました"), 0u);

  // What the phone pages call still answers the phone.
  for (const std::string target : {"/api/ext/ferntile/panel-config", "/api/ext/ferntile/config",
                                   "/api/ext/quillpad/config", "/api/ext", "/api/state"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(from_phone("GET", target).status, 200);
  }
  // The same write from the computer is taken: the refusal was the caller's.
  auto own = from_computer("PUT", "/api/ext/ferntile/config", ran_by_a_press(marker).dump());
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_NE(from_computer("GET", "/api/ext/ferntile/config").json(), ferntile_before);
  EXPECT_FALSE(fs::exists(marker));
}
