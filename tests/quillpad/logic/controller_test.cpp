// The controller's handling of host lines against the scripted platform: the
// configuration routes, the button modes, phones leaving, the cursor toggle's
// two calls and what goes out on the channel.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "extensions/quillpad/src/controller.h"
#include "platform/fake/fake_keys.h"
#include "quillpad/logic/key_calls.h"
#include "rt/files.h"
#include "support/process.h"

using platform::fake::KeyboardCall;
using platform::fake::MoveCall;
using platform::fake::ScrollCall;
using quillpadtest::down;
using quillpadtest::up;
using rt::Json;
namespace kc = platform::keycode;

namespace {

// "keys" holds a chord in text form, such as "cmd+c". The controller parses it at the press, so a
// test can pass a chord that does not parse.
Json key_action(const std::string& keys) { return {{"kind", "key"}, {"keys", keys}}; }

// Input goes in as JSON lines through handle_line. The results show in three places: the lines
// written, the reports and the calls on the fake keyboard. take_lines() and calls() empty what
// they return, so an expectation covers just what happened since the last drain. A test that skips
// a drain carries old events into its next check.
class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake keyboard is shared by the whole test program, so keys, errors and counters of an
    // earlier test have to go first. The layout is set after the reset and before
    // platform_layout() is asked for the one the controller gets.
    platform::fake::reset_keyboard();
    platform::fake::keyboard().layout = platform::fake::us_layout();
    // The line is parsed and stored before write_ok is returned, so a write that is made to fail
    // still appears in lines. Output that is not JSON would throw here.
    c.io.write = [this](const std::string& line) {
      lines.push_back(Json::parse(line));
      return write_ok;
    };
    c.io.report = [this](const std::string& text) { reports.push_back(text); };
    // The folder is not created here, as the first save makes it. A test that places its own
    // config.json must create the folder itself.
    c.io.data_dir = std::filesystem::path(home.root) / "quillpad";
    c.io.layout = keychord::platform_layout();
  }

  // Passes on the result of handle_line, where false means that the program should end.
  bool send(const Json& line) { return quillpad::handle_line(c, rt::dump(line)); }
  // Without a body argument the line still carries "body": null; the field is not left out.
  bool api(int id, const std::string& method, const std::string& path, Json body = nullptr) {
    return send({{"type", "ext-api"}, {"reqId", id}, {"method", method}, {"path", path}, {"body", body}});
  }
  // Taken by value because the envelope fields are added to the message itself. The phone's id
  // travels outside "msg", as "mobileId".
  void phone(const std::string& id, Json msg) {
    msg["type"] = "ext";
    msg["ext"] = "quillpad";
    send({{"type", "ext-message"}, {"from", "mobile"}, {"mobileId", id}, {"msg", msg}});
  }
  // Mode and action are always present here, if only as null. A message that lacks one of them has
  // to go through phone() directly.
  void button(const std::string& id, const std::string& key, const std::string& phase, const std::string& mode,
              const Json& action) {
    phone(id, {{"kind", "button"}, {"key", key}, {"phase", phase}, {"mode", mode}, {"action", action}});
  }
  std::vector<Json> take_lines() { return std::exchange(lines, {}); }
  std::vector<KeyboardCall> calls() { return platform::fake::take_keyboard_calls(); }

  testsupport::TempHome home;
  quillpad::Controller c;
  std::vector<Json> lines;
  std::vector<std::string> reports;
  bool write_ok = true;
};

// Lines are compared whole, so an extra or missing field in an answer fails the test as much as a
// wrong status does.
Json response(int id, int status, Json body) {
  return {{"type", "ext-api-response"}, {"reqId", id}, {"status", status}, {"body", std::move(body)}};
}
// The receiver is either one phone's id or "mobiles", which addresses all phones.
Json ext_send(const std::string& to, Json payload) {
  return {{"type", "ext-send"}, {"to", to}, {"payload", std::move(payload)}};
}

}  // namespace

TEST_F(ControllerTest, ConfigRoutes) {
  api(1, "GET", "config");
  EXPECT_EQ(take_lines(), std::vector<Json>{response(1, 200, nullptr)});  // before "ext-registered"

  // An empty profile list is refused with the same message as a missing body, so a save cannot
  // replace the layout with nothing.
  api(2, "PUT", "config", {{"profiles", Json::array()}});
  EXPECT_EQ(take_lines(), std::vector<Json>{response(2, 400, {{"error", "profiles がありません"}})});
  api(3, "PUT", "config");  // no body
  EXPECT_EQ(take_lines(), std::vector<Json>{response(3, 400, {{"error", "profiles がありません"}})});

  const Json config = {{"profiles", Json::array({Json::object()})}, {"a", 1}};
  api(4, "PUT", "config", config);
  // The phones are sent the new configuration before the caller gets its answer, and the vector
  // comparison fixes that order.
  EXPECT_EQ(take_lines(), (std::vector<Json>{ext_send("mobiles", {{"kind", "config"}, {"config", config}}),
                                             response(4, 200, {{"ok", true}})}));
  auto file = rt::read_file(*c.io.data_dir / "config.json");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file, "{\n  \"a\": 1,\n  \"profiles\": [\n    {}\n  ]\n}");
  api(5, "GET", "config");
  EXPECT_EQ(take_lines(), std::vector<Json>{response(5, 200, config)});

  // Method and path have to match exactly: a lower-case method, a leading slash and a longer word
  // that starts with "GET" all end in 404.
  for (auto [method, path] : {std::pair{"get", "config"}, {"GET", "/config"}, {"POST", "config"}, {"GETS", "config"}}) {
    api(6, method, path);
    EXPECT_EQ(take_lines(), std::vector<Json>{response(6, 404, {{"error", "not found"}})}) << method << " " << path;
  }
  // A request without "reqId" is still answered; at(0) would throw if nothing had been written.
  send({{"type", "ext-api"}, {"method", "GET"}, {"path", "config"}});
  EXPECT_EQ(take_lines().at(0)["reqId"], nullptr);
}

TEST_F(ControllerTest, AFailedSaveAnswers400AndKeepsTheConfig) {
  const Json config = {{"profiles", Json::array({1})}};
  // Without a folder the save fails. The new configuration must then reach neither the phones, as
  // the 400 is the only line written, nor the memory, as the GET still gives null.
  c.io.data_dir.reset();
  api(1, "PUT", "config", config);
  EXPECT_EQ(take_lines(), std::vector<Json>{response(1, 400, {{"error", "設定の置き場所が分かりません"}})});
  api(2, "GET", "config");
  EXPECT_EQ(take_lines(), std::vector<Json>{response(2, 200, nullptr)});
}

// The two kinds of write differ in what a failure means. A view that cannot be passed on to the
// phones is dropped and handle_line still returns true, while an API answer that cannot be written
// makes it return false.
TEST_F(ControllerTest, AFailedAnswerWriteEndsTheProgramOtherWritesDoNot) {
  write_ok = false;
  EXPECT_TRUE(send({{"type", "ext-message"}, {"from", "host"},
                    {"msg", {{"kind", "view"}, {"profile", "p"}, {"layer", "l"}}}}));
  EXPECT_FALSE(api(1, "GET", "config"));
}

TEST_F(ControllerTest, TapHoldAndToggle) {
  // A tap is complete at the "down" phase: modifier down, key down, key up, modifier up. No "up"
  // message is needed to end it.
  button("p1", "b1", "down", "tap", key_action("cmd+c"));
  EXPECT_EQ(calls(), (std::vector<KeyboardCall>{down(kc::COMMAND), down(0x08), up(0x08), up(kc::COMMAND)}));

  button("p1", "b2", "down", "hold", key_action("shift"));
  EXPECT_EQ(calls(), std::vector<KeyboardCall>{down(kc::SHIFT)});
  button("p1", "b2", "up", "tap", key_action("shift"));  // only a "hold" up releases
  EXPECT_TRUE(calls().empty());
  // The action is null, so the chord to release can only come from what was stored for this phone
  // and button key at the press.
  button("p1", "b2", "up", "hold", nullptr);
  EXPECT_EQ(calls(), std::vector<KeyboardCall>{up(kc::SHIFT)});
  button("p1", "b2", "up", "hold", nullptr);  // holds nothing now
  EXPECT_TRUE(calls().empty());

  button("p1", "t", "down", "toggle", key_action("alt"));
  EXPECT_EQ(calls(), std::vector<KeyboardCall>{down(kc::OPTION)});
  EXPECT_EQ(take_lines(), std::vector<Json>{ext_send("p1", {{"kind", "toggle"}, {"key", "t"}, {"on", true}})});
  button("p1", "t", "down", "toggle", key_action("win"));  // "keys" changed: the stored chord goes up
  EXPECT_EQ(calls(), std::vector<KeyboardCall>{up(kc::OPTION)});
  EXPECT_EQ(take_lines(), std::vector<Json>{ext_send("p1", {{"kind", "toggle"}, {"key", "t"}, {"on", false}})});
  // at() would throw without an entry for p1: releasing the last chord empties the phone's entry
  // but does not remove it. A phone that leaves loses the entry itself.
  EXPECT_TRUE(c.state.held.at("p1").empty());

  phone("p1", {{"kind", "button"}, {"key", "m"}, {"phase", "down"}, {"action", key_action("a")}});  // no mode: tap
  EXPECT_EQ(calls(), (std::vector<KeyboardCall>{down(0x00), up(0x00)}));
  button("p1", "m", "down", "sticky", key_action("a"));  // an unknown mode taps
  EXPECT_EQ(calls(), (std::vector<KeyboardCall>{down(0x00), up(0x00)}));
}

// A second press without an "up" between must not leave the first chord stuck. Cmd+A goes up
// completely, so Cmd is released and pressed again although both chords use it. Only Cmd+B is
// stored afterwards, and a single "up" clears it.
TEST_F(ControllerTest, HoldPressedTwiceReleasesTheFirstChordFirst) {
  button("p1", "h", "down", "hold", key_action("cmd+a"));
  calls();
  button("p1", "h", "down", "hold", key_action("cmd+b"));
  EXPECT_EQ(calls(), (std::vector<KeyboardCall>{up(0x00), up(kc::COMMAND), down(kc::COMMAND), down(0x0B)}));
  button("p1", "h", "up", "hold", nullptr);
  EXPECT_EQ(calls(), (std::vector<KeyboardCall>{up(0x0B), up(kc::COMMAND)}));
}

// Both phones hold Shift, so its count is 2. When p2 leaves, B and F5 go up and the count falls to
// 1, which posts no Shift event. Shift goes up with p1's release-all, when the count reaches 0.
TEST_F(ControllerTest, APhoneLeavingReleasesOnlyItsOwnKeys) {
  button("p1", "s", "down", "hold", key_action("shift+a"));
  button("p2", "s", "down", "hold", key_action("shift+b"));
  button("p2", "t", "down", "toggle", key_action("F5"));
  calls();
  // Drops the "on" message of p2's toggle. The later check for a lone "toggle-reset" then also
  // proves that p2's leaving wrote nothing.
  take_lines();
  send({{"type", "ext-event"}, {"event", "mobile-left"}, {"id", "p2"}});
  EXPECT_EQ(calls(), (std::vector<KeyboardCall>{up(0x0B), up(0x60)}));  // Shift stays for p1
  EXPECT_EQ(c.state.held.count("p2"), 0u);
  send({{"type", "ext-event"}, {"event", "mobile-joined"}, {"id", "p1"}});
  EXPECT_TRUE(calls().empty());

  phone("p1", {{"kind", "release-all"}});
  EXPECT_EQ(calls(), (std::vector<KeyboardCall>{up(0x00), up(kc::SHIFT)}));
  EXPECT_EQ(take_lines(), std::vector<Json>{ext_send("p1", {{"kind", "toggle-reset"}})});
  phone("p3", {{"kind", "release-all"}});  // nothing held: still told
  EXPECT_EQ(take_lines(), std::vector<Json>{ext_send("p3", {{"kind", "toggle-reset"}})});
}

// finish() must release held and toggled chords alike, since no message comes after it to do so.
// Phones are handled one after the other, and within a chord the key goes up first and the
// modifiers in reverse order. The key bindings are given back once.
TEST_F(ControllerTest, TheEndReleasesEveryPhoneAndGivesKeycodesBack) {
  button("p1", "a", "down", "hold", key_action("cmd+shift+z"));
  button("p2", "b", "down", "toggle", key_action("alt"));
  calls();
  quillpad::finish(c);
  EXPECT_EQ(calls(), (std::vector<KeyboardCall>{up(0x06), up(kc::SHIFT), up(kc::COMMAND), up(kc::OPTION)}));
  EXPECT_EQ(platform::fake::keyboard().bindings_released, 1);
  EXPECT_TRUE(c.state.injector.key_counts.empty());
}

// A chord that cannot be parsed is reported and goes no further: no key event, no toggle message
// and nothing stored to release later. An action without "keys" counts as an empty chord.
TEST_F(ControllerTest, BadChordsAndFailedEventsAreReported) {
  button("p1", "x", "down", "hold", key_action("\U0001F600"));
  button("p1", "y", "down", "toggle", Json{{"kind", "key"}});
  EXPECT_EQ(reports, (std::vector<std::string>{"この OS では送れないキーです: \U0001F600", "キーが空です"}));
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(take_lines().empty());  // no toggle payload for a chord that did not parse
  EXPECT_TRUE(c.state.held["p1"].empty());

  reports.clear();
  // Events for key 0x08 now fail. A tap makes a down and an up, and each failure is reported,
  // hence the same text twice.
  platform::fake::keyboard().key_errors = {0x08};
  button("p1", "c", "down", "tap", key_action("c"));
  EXPECT_EQ(reports, (std::vector<std::string>{"キーのイベントを作れませんでした", "キーのイベントを作れませんでした"}));
}

TEST_F(ControllerTest, DialsWheelsAndMouse) {
  phone("p1", {{"kind", "dial"}, {"steps", 3}, {"cw", key_action("Up")}, {"ccw", key_action("Down")}});
  EXPECT_EQ(calls(), (std::vector<KeyboardCall>{down(0x7E), up(0x7E), down(0x7E), up(0x7E), down(0x7E), up(0x7E)}));
  // The sign picks the action and the size is the number of repeats, limited to 20: -25 runs "ccw"
  // 20 times. A dial can scroll as well as press keys.
  phone("p1", {{"kind", "dial"}, {"steps", -25}, {"cw", key_action("Up")}, {"ccw", {{"kind", "wheel"}, {"wheel", "left"}}}});
  EXPECT_EQ(calls(), std::vector<KeyboardCall>(20, ScrollCall{platform::ScrollDirection::Left}));
  phone("p1", {{"kind", "dial"}, {"steps", 2}});  // no action
  phone("p1", {{"kind", "dial"}, {"steps", "2"}, {"cw", key_action("Up")}});
  EXPECT_TRUE(calls().empty());

  for (auto [dir, want] : {std::pair{"up", platform::ScrollDirection::Up}, {"down", platform::ScrollDirection::Down},
                           {"left", platform::ScrollDirection::Left}, {"right", platform::ScrollDirection::Right}}) {
    button("p1", "w", "down", "hold", {{"kind", "wheel"}, {"wheel", dir}});  // the mode plays no part
    EXPECT_EQ(calls(), std::vector<KeyboardCall>{ScrollCall{want}}) << dir;
  }
  // An unknown wheel direction or action kind does nothing and stores nothing.
  button("p1", "w", "down", "tap", {{"kind", "wheel"}, {"wheel", "sideways"}});
  button("p1", "w", "down", "tap", {{"kind", "mystery"}});
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(c.state.held["p1"].empty());

  // Deltas are rounded to whole pixels, halves away from zero: 10.4 gives 10 and -2.5 gives -3.
  // The second message rounds to (0, 0), so no move is posted for it.
  phone("p1", {{"kind", "mouse"}, {"dx", 10.4}, {"dy", -2.5}});
  phone("p1", {{"kind", "mouse"}, {"dx", 0.2}, {"dy", 0}});
  EXPECT_EQ(calls(), (std::vector<KeyboardCall>{MoveCall{10, -3}}));
}

// Switching the cursor takes two calls: GET the state, then POST the opposite of "showCursor" once
// the answer with the same reqId arrives. Calls are numbered from one counter, so rotate is 1, the
// question 2 and the POST 3. The unknown "sleep" writes nothing and uses up no number.
TEST_F(ControllerTest, CursorToggleAsksThenSetsAndRotationIsNotAwaited) {
  button("p1", "r", "down", "tap", {{"kind", "quillmar"}, {"quillmar", "rotate"}});
  button("p1", "c", "down", "tap", {{"kind", "quillmar"}, {"quillmar", "cursor"}});
  button("p1", "x", "down", "tap", {{"kind", "quillmar"}, {"quillmar", "sleep"}});
  const Json api_line = {{"type", "api"}, {"reqId", 1}, {"method", "POST"}, {"path", "/api/vd/rotate"}, {"body", nullptr}};
  EXPECT_EQ(take_lines(),
            (std::vector<Json>{api_line, {{"type", "api"}, {"reqId", 2}, {"method", "GET"}, {"path", "/api/state"},
                                          {"body", nullptr}}}));
  send({{"type", "api-response"}, {"reqId", 1}, {"status", 200}, {"body", {{"showCursor", true}}}});
  EXPECT_TRUE(take_lines().empty());  // the rotation's answer is not awaited
  send({{"type", "api-response"}, {"reqId", 2}, {"status", 200}, {"body", {{"showCursor", true}}}});
  EXPECT_EQ(take_lines(), (std::vector<Json>{{{"type", "api"}, {"reqId", 3}, {"method", "POST"},
                                              {"path", "/api/cursor"}, {"body", {{"show", false}}}}}));
  send({{"type", "api-response"}, {"reqId", 2}, {"status", 200}, {"body", {{"showCursor", true}}}});
  EXPECT_TRUE(take_lines().empty());  // a second answer to the same call

  struct Case {
    Json req_id;
    Json body;
    // The value expected in the POST, or nothing when the answer must not lead to a call.
    std::optional<bool> show;
  };
  // A positive integer only means "answer with the real id"; the number itself is not sent. An
  // answer without a boolean "showCursor" counts as a visible cursor, so the POST hides it.
  const std::vector<Case> cases = {
      {4, {{"showCursor", false}}, true},
      {5, {{"showCursor", "yes"}}, false},
      {6, "broken", false},
      {"7", {{"showCursor", false}}, std::nullopt},  // not an integer id
      {-8, {{"showCursor", false}}, std::nullopt},
  };
  for (const auto& k : cases) {
    button("p1", "c", "down", "tap", {{"kind", "quillmar"}, {"quillmar", "cursor"}});
    const Json asked = take_lines().at(0);
    // The real id is taken from the question just written, because the POSTs use numbers too: the
    // first round asks with 4 and posts with 5, so the second asks with 6. The string "7" and -8
    // are sent as they are.
    const Json id = k.req_id.is_number_integer() && k.req_id.get<std::int64_t>() > 0 ? asked["reqId"] : k.req_id;
    send({{"type", "api-response"}, {"reqId", id}, {"body", k.body}});
    auto out = take_lines();
    if (!k.show) {
      EXPECT_TRUE(out.empty()) << k.req_id.dump();
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << k.req_id.dump();
    EXPECT_EQ(out[0]["body"], (Json{{"show", *k.show}})) << k.body.dump();
  }
}

TEST_F(ControllerTest, HostViewGoesToEveryPhone) {
  send({{"type", "ext-message"}, {"from", "host"}, {"msg", {{"kind", "view"}, {"profile", "P"}, {"layer", "L"}}}});
  EXPECT_EQ(take_lines(),
            std::vector<Json>{ext_send("mobiles", {{"kind", "view"}, {"profile", "P"}, {"layer", "L"}})});
  // A view needs both names as strings, or it is dropped. The sender counts too: release-all has
  // no effect from the host, and neither has a message from an unknown sender.
  send({{"type", "ext-message"}, {"from", "host"}, {"msg", {{"kind", "view"}, {"profile", "P"}}}});
  send({{"type", "ext-message"}, {"from", "host"}, {"msg", {{"kind", "view"}, {"profile", "P"}, {"layer", 2}}}});
  send({{"type", "ext-message"}, {"from", "other"}, {"msg", {{"kind", "release-all"}}}});
  send({{"type", "ext-message"}, {"from", "host"}, {"msg", {{"kind", "release-all"}}}});
  EXPECT_TRUE(take_lines().empty());
}

// A bad line must not end the program, so handle_line returns true for it. The line with the byte
// 0xFF would otherwise be an API request, yet it gets no answer, not even a 404. A trailing
// carriage return is accepted.
TEST_F(ControllerTest, LinesThatAreNotMessagesAreSkipped) {
  for (std::string line : {std::string("not json"), std::string("[1,2]"), std::string("{\"type\":5}"),
                           std::string("{\"type\":\"ext-api\",\"reqId\":1,\"method\":\"GET\",\"path\":\"co\xff\"}"),
                           std::string(200, '[') + std::string(200, ']'), std::string("{\"type\":\"unknown\"}")}) {
    EXPECT_TRUE(quillpad::handle_line(c, line)) << line;
  }
  EXPECT_TRUE(take_lines().empty());
  EXPECT_TRUE(quillpad::handle_line(c, "{\"type\":\"ext-api\",\"reqId\":9,\"method\":\"GET\",\"path\":\"config\"}\r"));
  EXPECT_EQ(take_lines(), std::vector<Json>{response(9, 200, nullptr)});
}

TEST_F(ControllerTest, RegistrationLoadsTheConfiguration) {
  const Json carried = {{"profiles", Json::array({{{"name", "host copy"}}})}};
  send({{"type", "ext-registered"}, {"config", carried}});
  api(1, "GET", "config");
  EXPECT_EQ(take_lines().at(0)["body"], carried);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "Quillmar の settings.json の設定を " + (*c.io.data_dir / "config.json").string() + " に引き継ぎました");
}

// The settings page learns that config.json could not be read and where the
// first save keeps it; after that save the file reads again.
TEST_F(ControllerTest, AnUnreadableConfigurationIsToldAndKeptByTheSave) {
  std::filesystem::create_directories(*c.io.data_dir);
  const auto file = *c.io.data_dir / "config.json";
  std::ofstream(file) << "{\"profiles\": [";
  send({{"type", "ext-registered"}, {"config", nullptr}});
  api(1, "GET", "config-state");
  auto state = take_lines().at(0);
  ASSERT_EQ(state["status"], 200);
  const Json& unreadable = state["body"]["unreadable"];
  EXPECT_EQ(unreadable["file"], file.string());
  // The name of the copy is told before the copy exists; the save below creates it.
  EXPECT_EQ(unreadable["copy"], file.string() + ".broken");
  EXPECT_TRUE(unreadable["why"].is_string());

  const Json config = {{"profiles", Json::array({Json::object()})}};
  api(2, "PUT", "config", config);
  // at(0) is the configuration sent to the phones, at(1) the answer. "kept" appears only when this
  // save put an unreadable file aside, so the second save answers without it.
  EXPECT_EQ(take_lines().at(1), response(2, 200, {{"ok", true}, {"kept", file.string() + ".broken"}}));
  EXPECT_EQ(rt::read_file(file.string() + ".broken").value_or(""), "{\"profiles\": [");
  api(3, "GET", "config-state");
  EXPECT_EQ(take_lines(), std::vector<Json>{response(3, 200, {{"unreadable", nullptr}})});
  api(4, "PUT", "config", config);
  EXPECT_EQ(take_lines().at(1), response(4, 200, {{"ok", true}}));
}

// A chord naming a key the notation does not have is refused at the save, as
// it would fail at every press; an empty one is a button not set up yet.
TEST_F(ControllerTest, AChordWithAKeyThatDoesNotExistIsNotSaved) {
  // Wraps one control in the smallest layout that holds it: one profile, one layer, one control.
  auto layout = [](Json control) {
    return Json{{"profiles", Json::array({{{"layers", Json::array({{{"controls", Json::array({control})}}})}}})}};
  };
  struct Case {
    const char* what;
    Json control;
    int status;
    Json body;
  };
  // Both directions of a dial are checked. "cmd++" is valid, as the last plus is the key itself,
  // and a blank chord is let through. "keys" in an action of another kind is not looked at.
  const std::vector<Case> cases{
      {"an unknown key", {{"type", "button"}, {"action", key_action("cmd+NoSuchKey")}}, 400,
       {{"error", "知らないキーです: NoSuchKey"}}},
      {"a dial's other way", {{"type", "dial"}, {"cw", key_action("Up")}, {"ccw", key_action("shift+Upp")}}, 400,
       {{"error", "知らないキーです: Upp"}}},
      {"two keys", {{"type", "button"}, {"action", key_action("a+b")}}, 400,
       {{"error", "キーの書き方が読めません: a+b"}}},
      {"known keys", {{"type", "dial"}, {"cw", key_action("cmd++")}, {"ccw", key_action("F24")}}, 200, {{"ok", true}}},
      {"not set up yet", {{"type", "button"}, {"action", key_action(" ")}}, 200, {{"ok", true}}},
      {"not a key action", {{"type", "button"}, {"action", {{"kind", "wheel"}, {"keys", "NoSuchKey"}}}}, 200,
       {{"ok", true}}},
  };
  int id = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Without this, the file of an earlier accepted case would still be there, and the existence
    // check would say nothing about the current save.
    std::filesystem::remove(*c.io.data_dir / "config.json");
    api(++id, "PUT", "config", layout(k.control));
    auto out = take_lines();
    // An accepted save writes the message to the phones first and a refused one writes only the
    // answer, so the answer is the last line either way.
    EXPECT_EQ(out.back(), response(id, k.status, k.body));
    EXPECT_EQ(std::filesystem::exists(*c.io.data_dir / "config.json"), k.status == 200);
  }
}
