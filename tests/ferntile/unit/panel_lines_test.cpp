// The panel's main loop in memory: host lines in through handle_line, the
// lines it writes caught by its channel, in a home folder of the test's own.

#include <gtest/gtest.h>

#include <mutex>

#include "panel.h"
#include "support/scoped_home.h"

using namespace ferntile;
using rt::Json;

namespace {

// Drives the panel on the test's own thread: send feeds handle_line, channel_ parses what the
// panel writes into lines_, and written() hands it over. Nothing here waits, so the tests rely on
// replies being in lines_ once handle_line returns.
class PanelLines : public ::testing::Test {
 protected:
  // Every line the panel wrote since the last call.
  std::vector<Json> written() {
    // The exchange leaves lines_ empty, so a line is seen by one call only. A test must drain one
    // step's output before it checks the next.
    std::lock_guard lk(mu_);
    return std::exchange(lines_, {});
  }
  // True does not mean the message was understood: skipped lines return true as well.
  bool send(const Json& line) { return handle_line(state_, rt::dump(line)); }
  // One "ext-api" call and the one line that answers it.
  Json call(const char* method, const char* path, Json body = nullptr) {
    EXPECT_TRUE(send({{"type", "ext-api"}, {"reqId", 7}, {"method", method}, {"path", path}, {"body", body}}));
    // Only the last line is returned and earlier ones are dropped, so a request that also pushes
    // to the phones has to go through send and written to be checked in full.
    auto lines = written();
    EXPECT_FALSE(lines.empty());
    // EXPECT_FALSE does not end the function, and back() on an empty vector is undefined, hence
    // the null fallback.
    return lines.empty() ? Json() : lines.back();
  }

  // Cells land in profile "p", page "g", so cell "a" is reported as "p/g/a". The obs password is
  // there to show whether it leaks to the phones.
  static Json config_with(Json cells) {
    return Json{{"profiles", {{{"id", "p"}, {"pages", {{{"id", "g"}, {"cells", std::move(cells)}}}}}}},
                {"obs", {{"password", "pw"}}}};
  }

  // Declaration order matters: home_ exists before the panel state and outlives it, and channel_
  // comes after the mutex and vector its callback uses and before state_, which is built on it.
  testsupport::ScopedHome home_;
  std::mutex mu_;
  std::vector<Json> lines_;
  kit::Channel channel_{[this](const std::string& line) {
    std::lock_guard lk(mu_);
    lines_.push_back(Json::parse(line));
    return true;
  }};
  PanelState state_{channel_};
};

// Carries the same reqId 7 that call sends. Whole lines are compared, so an extra member fails the
// test too.
Json answer(int status, Json body) {
  return Json{{"type", "ext-api-response"}, {"reqId", 7}, {"status", status}, {"body", std::move(body)}};
}

}  // namespace

TEST_F(PanelLines, TheConfigurationRoutesAnswerAndASaveGoesToThePhonesWithoutSecrets) {
  EXPECT_EQ(call("GET", "config"), answer(200, nullptr)) << "null until registered";
  EXPECT_EQ(call("GET", "no-such"), answer(404, {{"error", "not found"}}));
  // An empty profiles array is refused, not just a missing one.
  EXPECT_EQ(call("PUT", "config", {{"profiles", Json::array()}}), answer(400, {{"error", "profiles がありません"}}));

  const Json config = config_with({{"a", {{"toggle", true}}}});
  ASSERT_TRUE(send({{"type", "ext-api"}, {"reqId", 7}, {"method", "PUT"}, {"path", "config"}, {"body", config}}));
  auto lines = written();
  // A save writes two lines in a fixed order: the push to the phones, then the answer to the
  // caller.
  ASSERT_EQ(lines.size(), 2u);
  Json shown = config;
  shown.erase("obs");
  EXPECT_EQ(lines[0], (Json{{"type", "ext-send"}, {"to", "mobiles"}, {"payload", {{"kind", "config"}, {"config", shown}}}}));
  EXPECT_EQ(lines[1], answer(200, {{"ok", true}}));
  EXPECT_EQ(call("GET", "panel-config"), answer(200, shown));
}

TEST_F(PanelLines, PhonesPressAndSayHello) {
  ASSERT_TRUE(send({{"type", "ext-api"}, {"reqId", 7}, {"method", "PUT"}, {"path", "config"},
                    {"body", config_with({{"a", {{"toggle", true}}}, {"b", {{"action", {{"kind", "none"}}}}}})}}));
  (void)written();
  // Members of from are merged over the line, so a press without them carries no mobileId.
  auto press = [&](const char* cell, Json from = Json::object()) {
    Json line{{"type", "ext-message"}, {"from", "mobile"}, {"msg", {{"kind", "press"}, {"profile", "p"}, {"page", "g"}, {"cell", cell}}}};
    line.update(from);
    return send(line);
  };
  ASSERT_TRUE(press("a", {{"mobileId", "0a0b0c0d"}}));
  // The first press turns the toggle on and every phone is told; the hello further down is
  // answered to the asking phone alone.
  EXPECT_EQ(written(), (std::vector<Json>{{{"type", "ext-send"}, {"to", "mobiles"},
                                            {"payload", {{"kind", "toggles"}, {"on", {"p/g/a"}}}}}}));
  ASSERT_TRUE(press("b"));
  ASSERT_TRUE(press("nowhere"));
  EXPECT_TRUE(written().empty()) << "no toggle, no cell: nothing written";

  ASSERT_TRUE(send({{"type", "ext-message"}, {"from", "mobile"}, {"mobileId", "0a0b0c0d"}, {"msg", {{"kind", "hello"}}}}));
  EXPECT_EQ(written(), (std::vector<Json>{{{"type", "ext-send"}, {"to", "0a0b0c0d"},
                                            {"payload", {{"kind", "toggles"}, {"on", {"p/g/a"}}}}}}));
  // The desktop page's own message kinds are not a phone's.
  ASSERT_TRUE(send({{"type", "ext-message"}, {"from", "host"}, {"msg", {{"kind", "hello"}}}}));
  EXPECT_TRUE(written().empty());
}

TEST_F(PanelLines, TheCursorCellAsksForTheStateAndFlipsIt) {
  ASSERT_TRUE(send({{"type", "ext-api"}, {"reqId", 7}, {"method", "PUT"}, {"path", "config"},
                    {"body", config_with({{"c", {{"action", {{"kind", "quillmar"}, {"quillmar", "cursor"}}}}}})}}));
  (void)written();
  // A press does not say whether the cursor is shown, so the panel has to fetch the state before
  // it can flip it.
  ASSERT_TRUE(send({{"type", "ext-message"}, {"from", "mobile"}, {"msg", {{"kind", "press"}, {"profile", "p"}, {"page", "g"}, {"cell", "c"}}}}));
  auto asked = written();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["type"], "api");
  EXPECT_EQ(asked[0]["path"], "/api/state");
  // The panel picks this id, and only an answer that repeats it may complete the press.
  const Json id = asked[0]["reqId"];
  // Answers to calls it did not make, or made without waiting, change nothing.
  ASSERT_TRUE(send({{"type", "api-response"}, {"reqId", id.get<std::uint64_t>() + 1}, {"body", {{"showCursor", true}}}}));
  ASSERT_TRUE(send({{"type", "api-response"}, {"reqId", -1}, {"body", {{"showCursor", true}}}}));
  EXPECT_TRUE(written().empty());
  ASSERT_TRUE(send({{"type", "api-response"}, {"reqId", id}, {"status", 200}, {"body", {{"showCursor", true}}}}));
  auto flipped = written();
  ASSERT_EQ(flipped.size(), 1u);
  EXPECT_EQ(flipped[0]["path"], "/api/cursor");
  // The new value is the negation of the answer: showCursor true leads to show false.
  EXPECT_EQ(flipped[0]["body"], (Json{{"show", false}}));
  // Were the id still pending, this answer would send a second flip, with show true.
  ASSERT_TRUE(send({{"type", "api-response"}, {"reqId", id}, {"body", {{"showCursor", false}}}}));
  EXPECT_TRUE(written().empty()) << "each answer is taken once";
}

TEST_F(PanelLines, LinesThatAreNoMessageAreSkipped) {
  // In turn: empty, not JSON, not an object, a type that is no text, an unknown type, and a press
  // without the outer type.
  for (const char* line : {"", "not json", "[1]", "{\"type\":7}", "{\"type\":\"ext-dance\"}", "{\"kind\":\"press\"}"}) {
    EXPECT_TRUE(handle_line(state_, line)) << line;
  }
  EXPECT_TRUE(written().empty());
}
