// The OBS thread against a fake OBS WebSocket server on loopback: connecting
// and authenticating, failures and the reconnect schedule, requests, events,
// commands and the lines they write.

#include <gtest/gtest.h>

#include <atomic>

#include <chrono>
#include <optional>
#include <thread>

#include "ferntile/obs/support/fake_obs.h"
#include "ferntile/obs/support/lines.h"
#include "obs/protocol.h"
#include "obs/status.h"
#include "obs/thread.h"
#include "support/process.h"

namespace {

namespace obs = ferntile::obs;

using Json = nlohmann::json;
using namespace std::chrono_literals;
using fakeobs::FakeObs;
using fakeobs::Lines;
using Clock = std::chrono::steady_clock;

// A test starts the OBS thread, sends it a Config with the port of a FakeObs, waits for the status
// it expects and then sends more commands. Results are read from two sides: the lines the thread
// writes, collected by Lines, and the messages the fake has recorded. Waits in the fixture go
// forward from the shared position at_, so their order matters: a line already passed is not found
// again. Lower time bounds lie slightly under the nominal wait, because test and thread do not
// read the clock at the same moment.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Cells that make the status follow Mic's mute and fader and Logo's visibility.
Json panel_cells() {
  // Cell 2 has a space before the name. Trimmed, it is the input of cell 1, so the status must
  // hold a single Mic entry and OBS must be asked about it once.
  return Json::parse(R"([{"id": "p", "pages": [{"id": "g", "cells": {
    "1": {"action": {"kind": "obs", "obs": "mute", "name": "Mic"}},
    "2": {"action": {"kind": "obs", "obs": "mute", "name": " Mic"}},
    "3": {"action": {"kind": "obs", "obs": "source", "name": "Logo", "scene": "Scene A"}},
    "4": {"type": "slider", "slide": {"kind": "obs", "name": "Mic"}}
  }}]}])");
}

// An empty password leaves the member out instead of writing an empty string. Without profiles
// there are no cells, so the status follows no input and no source.
Json config_for(int port, const std::string& password = "", Json profiles = Json::array()) {
  Json obs = {{"enabled", true}, {"host", "127.0.0.1"}, {"port", port}};
  if (!password.empty()) {
    obs["password"] = password;
  }
  return {{"obs", obs}, {"profiles", std::move(profiles)}};
}

// gtest builds a new fixture for each test, so lines, position and thread start fresh. Members are
// destroyed in reverse order: thread_ must stay below lines_, so that the thread is gone before
// the lines it writes to.
class ObsThread : public ::testing::Test {
 protected:
  // Has to come before send, which dereferences thread_. A second call starts the new thread first
  // and then destroys the one still held, if any.
  void start() { thread_.emplace(obs::start_thread(lines_.output())); }
  // A failed ASSERT_TRUE returns from this helper only; the test is marked as failed but goes on
  // with its next statement.
  void send(obs::Command c) { ASSERT_TRUE(thread_->sender.send_now(std::move(c))); }
  void configure(Json config) { send(obs::Config{std::move(config)}); }

  // Gives the payload of the first matching status from at_ on, or nullopt once the limit has
  // passed. Tests check the optional before they dereference it.
  std::optional<Json> wait_status(const std::function<bool(const Json&)>& pred,
                                  std::chrono::milliseconds limit = 10s) {
    auto l = lines_.wait_line(fakeobs::status_where(pred), at_, limit);
    if (!l) {
      return std::nullopt;
    }
    return (*l)["payload"];
  }
  std::optional<Json> wait_connected() {
    return wait_status([](const Json& s) { return s["connected"] == true; });
  }
  std::optional<Json> wait_error(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return wait_status([text](const Json& s) { return s["error"] == text; }, limit);
  }
  // Looks at toasts for this one recipient. On a time-out the result is nullopt, which equals no
  // string, so a test can compare it directly and still fail properly.
  std::optional<std::string> wait_toast(const std::string& to) {
    auto l = lines_.wait_line(fakeobs::payload_kind(to, "toast"), at_);
    if (!l) {
      return std::nullopt;
    }
    return (*l)["payload"]["text"].get<std::string>();
  }
  // The reply is matched by its request id, which may be a string, a number or null. A time-out
  // gives a null value whose members read as null, so the caller's comparison fails without an
  // exception.
  Json api(const Json& req_id, const std::string& op) {
    send(obs::Api{req_id, op});
    auto l = lines_.wait_line(fakeobs::api_reply(req_id), at_);
    return l ? *l : Json();
  }

  Lines lines_;
  std::size_t at_ = 0;  // lines before this one were looked at
  std::optional<obs::Thread> thread_;
};

TEST_F(ObsThread, HelloWithoutAuthenticationGetsAnIdentifyWithoutItEvenWithAPassword) {
  FakeObs server;
  start();
  configure(config_for(server.port(), "a password"));
  ASSERT_TRUE(wait_connected());
  auto got = server.received();
  ASSERT_FALSE(got.empty());
  // Comparing the whole message shows that no authentication member was added, although the
  // configuration holds a password: what the server asks for decides.
  EXPECT_EQ(got[0].msg, Json::parse(R"({"op":1,"d":{"rpcVersion":1,"eventSubscriptions":204}})"));
}

TEST_F(ObsThread, RightPasswordConnectsAndTheStatusIsPushedToPhonesThenTheDesktop) {
  FakeObs server({.password = "pässwört日本"});
  start();
  configure(config_for(server.port(), "pässwört日本", panel_cells()));
  auto s = wait_connected();
  ASSERT_TRUE(s);
  // Both Mic cells end in one entry, and a source is keyed by scene and name, as in Scene A/Logo.
  EXPECT_EQ(*s, Json::parse(R"({"kind":"obs","state":"connected","reason":null,"connected":true,"error":null,
    "streaming":false,"recording":false,"paused":false,"scene":"Scene A","muted":{"Mic":false},
    "visible":{"Scene A/Logo":true},"volumes":{"Mic":1.0}})"));
  // Before it, the pages heard that the attempt was under way.
  std::size_t from = 0;
  // Reading starts from the first line with a separate position, because at_ has already moved
  // past the connecting status and must not go back.
  auto first = lines_.wait_line(fakeobs::payload_kind("mobiles", "obs"), from);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["payload"]["state"], "connecting");
  // This continues from at_, behind the connected status just found, so the desktop's copy counts
  // only if it was written after that one.
  auto host = lines_.wait_line(fakeobs::payload_kind("host", "obs"), at_);
  ASSERT_TRUE(host);
  EXPECT_EQ((*host)["payload"], *s);
  // Two cells on one input: asked once.
  EXPECT_EQ(server.requests("GetInputMute").size(), 1u);
}

TEST_F(ObsThread, PasswordWantedButNoneSetSendsNothing) {
  FakeObs server({.password = "secret"});
  start();
  configure(config_for(server.port()));
  auto s = wait_error("OBS の WebSocket にパスワードが掛かっています。設定画面で入れてください");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["state"], "failed");
  EXPECT_EQ((*s)["reason"], "password-needed");
  EXPECT_TRUE(lines_.wait_diag("OBS: OBS の WebSocket にパスワードが掛かっています。設定画面で入れてください"));
  // Even the Identify is held back: after a Hello that asks for a password, the thread gives up
  // without answering.
  EXPECT_TRUE(server.received().empty());
}

TEST_F(ObsThread, NoHelloWithinThreeSeconds) {
  FakeObs server({.hello = false});
  start();
  configure(config_for(server.port()));
  // The start of the session is the reference point for the measurement below, so it has to be on
  // record first.
  ASSERT_TRUE(server.wait_until([&] { return !server.session_starts().empty(); }, 5s));
  auto s = wait_error("OBS から返事がありません", 8s);
  ASSERT_TRUE(s);
  EXPECT_GE(seconds(Clock::now() - server.session_starts()[0]), 2.9);
  // The default is true so that a status without the member fails this check instead of passing
  // it.
  EXPECT_EQ(s->value("connected", true), false);
  EXPECT_EQ((*s)["reason"], "no-answer");
}

// Which close blames the password: only one after an Identify that carried an
// authentication string, with 4009 or no code at all.
TEST_F(ObsThread, ClosesBeforeIdentifiedTable) {
  // An on_identify that returns true has dealt with the Identify itself. With nullptr the fake
  // answers in its own way, which for a wrong password is a close with 4009.
  struct Case {
    const char* name;
    std::string server_password;
    std::string client_password;
    std::function<bool(fakeobs::Session&, const Json&)> on_identify;
    std::string error;
    std::string reason;  // what the pages show
  };
  const Case cases[] = {
      {"wrong password, OBS closes 4009", "right", "wrong", nullptr, "OBS の WebSocket のパスワードが違います", "password"},
      {"authenticated, then dropped without a close frame", "right", "right",
       [](fakeobs::Session& s, const Json&) {
         s.drop();
         return true;
       },
       "OBS の WebSocket のパスワードが違います", "password"},
      {"authenticated, then another close code", "right", "right",
       [](fakeobs::Session& s, const Json&) {
         s.close(4010, "Unsupported RPC version");
         return true;
       },
       "OBS との接続が切れました（4010: Unsupported RPC version）", "lost"},
      {"no authentication sent, closed 4010", "", "pw",
       [](fakeobs::Session& s, const Json&) {
         s.close(4010, "Identify without authentication");
         return true;
       },
       "OBS との接続が切れました（4010: Identify without authentication）", "lost"},
      {"no authentication sent, closed 4009", "", "",
       [](fakeobs::Session& s, const Json&) {
         s.close(4009, "");
         return true;
       },
       "OBS との接続が切れました（4009）", "lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own lines, server and thread, so a thread still retrying from one case
    // cannot write into the next. The thread is declared last and therefore destroyed first.
    Lines lines;
    FakeObs server({.password = c.server_password});
    server.on_identify = c.on_identify;
    auto t = obs::start_thread(lines.output());
    t.sender.send_now(obs::Config{config_for(server.port(), c.client_password)});
    std::size_t at = 0;
    // While an attempt is under way the error is null, so the first status with an error is the
    // outcome of the first attempt.
    auto s = lines.wait_line(fakeobs::status_where([](const Json& s) { return !s["error"].is_null(); }), at);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["payload"]["error"], c.error);
    EXPECT_EQ((*s)["payload"]["reason"], c.reason);
    // The password and the string made from it go nowhere but the socket.
    for (const auto& l : lines.lines()) {
      // Searching for an empty password would match at position 0 of every line. The control
      // character takes its place, and dump writes such characters as escapes, so it cannot be
      // found.
      EXPECT_EQ(l.dump().find(c.client_password.empty() ? "\x01" : c.client_password), std::string::npos);
    }
    for (const auto& d : lines.diags()) {
      EXPECT_EQ(d.find(c.client_password.empty() ? "\x01" : c.client_password), std::string::npos);
      for (const auto& r : server.received()) {
        // Messages other than an authenticated Identify lack this member, and reading it as a
        // string would throw.
        if (r.msg["d"].contains("authentication")) {
          EXPECT_EQ(d.find(r.msg["d"]["authentication"].get<std::string>()), std::string::npos);
        }
      }
    }
  }
}

// Sessions that end before their first refresh are failed attempts: the wait
// grows. A session that was up starts the schedule again. Every session's
// requests count from "1".
TEST_F(ObsThread, ReconnectScheduleGrowsUntilASessionWasUp) {
  FakeObs server;
  // The first two sessions do get their Identified message, op 2, and are then dropped before
  // anything is refreshed. From the third on, returning false leaves the answer to the fake.
  server.on_identify = [](fakeobs::Session& s, const Json&) {
    if (s.number() <= 2) {
      s.send({{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}});
      s.drop();
      return true;
    }
    return false;
  };
  start();
  configure(config_for(server.port()));
  ASSERT_TRUE(wait_connected());  // the third session is up
  // The drop waits until the third session has reported connected, because that is what sets the
  // schedule back.
  server.session()->drop();
  ASSERT_TRUE(server.wait_until([&] { return server.session_starts().size() >= 4; }, 10s));
  auto starts = server.session_starts();
  // The gaps run from one session start to the next, and the nominal waits are 2 s, 4 s and then 2
  // s again. The last gap also contains the time the third session was up.
  double gap1 = seconds(starts[1] - starts[0]);
  double gap2 = seconds(starts[2] - starts[1]);
  double gap3 = seconds(starts[3] - starts[2]);
  EXPECT_GE(gap1, 1.9);
  EXPECT_LT(gap1, 3.5);
  EXPECT_GE(gap2, 3.9);  // not 2 s again: the session never refreshed
  EXPECT_LT(gap2, 6.0);
  // The third session was up, so the wait after it is 2 s, not 8 s.
  EXPECT_LT(gap3, 3.5);
  ASSERT_TRUE(wait_connected());
  // Only the first request of each session, op 6, is compared, hence the break. For a session that
  // was dropped before sending one, nothing is compared.
  for (int n = 1; n <= 4; ++n) {
    for (const auto& r : server.received()) {
      if (r.session == n && r.msg["op"] == 6) {
        EXPECT_EQ(r.msg["d"]["requestId"], "1") << "session " << n;
        break;
      }
    }
  }
}

TEST_F(ObsThread, LateAnswerNeverCompletesTheNextRequest) {
  FakeObs server;
  std::mutex mu;
  std::optional<Json> held;
  server.on_request = [&](fakeobs::Session& s, const Json& d) {
    // Returning false leaves every other request, such as those of the refresh, to the fake's
    // normal answers.
    if (d["requestType"] != "SetCurrentProgramScene") {
      return false;
    }
    std::lock_guard lk(mu);
    if (!held) {
      held = d;  // answered only just before the next one's own answer
      return true;
    }
    // The stale success goes out directly before the real failure. A thread that took the next
    // answer for its own, without comparing request ids, would see success and write no toast.
    s.respond(*held, nullptr);
    s.fail(d, "No source was found by the name of `Nope`.");
    return true;
  };
  start();
  configure(config_for(server.port()));
  ASSERT_TRUE(wait_connected());
  send(obs::Action{{{"kind", "obs"}, {"obs", "scene"}, {"name", "Held"}}, "phone-1"});
  auto t0 = Clock::now();
  EXPECT_EQ(wait_toast("phone-1"), "OBS: OBS から返事がありません");
  // The thread gives up on an answer after 3 s. t0 is read after the command was sent, so the
  // measured time can come out slightly shorter.
  EXPECT_GE(seconds(Clock::now() - t0), 2.9);
  send(obs::Action{{{"kind", "obs"}, {"obs", "scene"}, {"name", "Nope"}}, "phone-2"});
  EXPECT_EQ(wait_toast("phone-2"), "OBS: No source was found by the name of `Nope`.");
  // Still connected: a time-out is not a closed connection.
  EXPECT_EQ(api(1, "status")["body"]["connected"], true);
}

TEST_F(ObsThread, EventDuringARequestReachesTheStatusAfterIt) {
  FakeObs server;
  server.on_request = [](fakeobs::Session& s, const Json& d) {
    if (d["requestType"] != "GetCurrentProgramScene") {
      return false;
    }
    // The event is sent before the answer and is the newer fact. If it were applied on arrival,
    // the answer with Scene A would overwrite it; it has to be kept until the request is done.
    s.event("CurrentProgramSceneChanged", {{"sceneName", "Scene B"}});
    s.respond(d, {{"currentProgramSceneName", "Scene A"}});
    return true;
  };
  start();
  configure(config_for(server.port()));
  auto s = wait_connected();
  ASSERT_TRUE(s);
  // wait_connected returns the first connected status, so the event must already be in it and not
  // follow in a later one.
  EXPECT_EQ((*s)["scene"], "Scene B");
}

TEST_F(ObsThread, AnUnchangedStatusWritesNothing) {
  FakeObs server;
  start();
  configure(config_for(server.port(), "", panel_cells()));
  ASSERT_TRUE(wait_connected());
  // A status is written twice, and the desktop's copy comes second. Without this wait it could
  // arrive after the count is taken and look like an extra line.
  ASSERT_TRUE(lines_.wait_line(fakeobs::payload_kind("host", "obs"), at_));
  std::size_t before = lines_.count();
  auto s = server.session();
  // Events that change nothing we show, and one for an input no cell uses.
  for (int i = 0; i < 20; ++i) {
    s->event("CurrentProgramSceneChanged", {{"sceneName", "Scene A"}});
    s->event("InputVolumeChanged", {{"inputName", "Desk"}, {"inputVolumeDb", -i}});
    s->event("InputMuteStateChanged", {{"inputName", "Mic"}, {"inputMuted", false}});
  }
  // A push writes a line even when the status is unchanged, which gives the test a definite point
  // to count at: one line more than before, the marker itself.
  send(obs::Push{"marker"});
  ASSERT_TRUE(lines_.wait_line(fakeobs::payload_kind("marker", "obs"), at_));
  EXPECT_EQ(lines_.count(), before + 1);
  // A change is pushed once to the phones and once to the desktop.
  s->event("InputMuteStateChanged", {{"inputName", "Mic"}, {"inputMuted", true}});
  ASSERT_TRUE(wait_status([](const Json& st) { return st["muted"]["Mic"] == true; }));
  send(obs::Push{"marker"});
  ASSERT_TRUE(lines_.wait_line(fakeobs::payload_kind("marker", "obs"), at_));
  // Four lines since the first count: the first marker, the new status for the phones, the same
  // for the desktop, and the second marker.
  EXPECT_EQ(lines_.count(), before + 4);
}

TEST_F(ObsThread, ActionsAndSlidersReachObsAndTheStatusFollows) {
  FakeObs server;
  start();
  configure(config_for(server.port(), "", panel_cells()));
  ASSERT_TRUE(wait_connected());

  // The name is trimmed before use: " Mic " reaches the input Mic, and the status changes under
  // the trimmed name.
  send(obs::Action{{{"kind", "obs"}, {"obs", "mute"}, {"name", " Mic "}}, "ph"});
  EXPECT_TRUE(wait_status([](const Json& s) { return s["muted"]["Mic"] == true; }));
  send(obs::Action{{{"kind", "obs"}, {"obs", "source"}, {"name", "Logo"}, {"scene", "Scene A"}}, "ph"});
  EXPECT_TRUE(wait_status([](const Json& s) { return s["visible"]["Scene A/Logo"] == false; }));
  send(obs::Slide{0.5, "Mic", "ph"});
  // The fader starts at 1.0, so the condition passes over any status written before the new volume
  // arrived.
  auto s = wait_status([](const Json& s) { return s["volumes"]["Mic"].get<double>() < 0.9; });
  ASSERT_TRUE(s);
  EXPECT_NEAR((*s)["volumes"]["Mic"].get<double>(), 0.5, 1e-9);
  // The fader is not a linear gain: its middle is sent as about -18.74 dB, while half the
  // amplitude would be about -6 dB.
  EXPECT_NEAR(server.model().inputs["Mic"].db, -18.74, 0.005);
  send(obs::Slide{0, "Mic", "ph"});
  ASSERT_TRUE(server.wait_until([&] { return server.requests("SetInputVolume").size() == 2; }, 5s));
  // Zero has no finite value in decibels, so the lowest position goes out as a multiplier of 0.
  // The top position below is plain 0.0 dB.
  EXPECT_EQ(server.requests("SetInputVolume")[1].msg["d"]["requestData"],
            Json::parse(R"({"inputName":"Mic","inputVolumeMul":0})"));
  send(obs::Slide{1, "Mic", "ph"});
  ASSERT_TRUE(server.wait_until([&] { return server.requests("SetInputVolume").size() == 3; }, 5s));
  EXPECT_EQ(server.requests("SetInputVolume")[2].msg["d"]["requestData"],
            Json::parse(R"({"inputName":"Mic","inputVolumeDb":0.0})"));

  // A source without its scene acts on the program scene; its visibility
  // shows once OBS reports a change of that item.
  send(obs::Action{{{"kind", "obs"}, {"obs", "scene"}, {"name", "Scene B"}}, "ph"});
  // The next press names no scene, so the program scene must have changed to Scene B before it is
  // sent, or the press would look for the source in Scene A.
  ASSERT_TRUE(wait_status([](const Json& s) { return s["scene"] == "Scene B"; }));
  send(obs::Action{{{"kind", "obs"}, {"obs", "source"}, {"name", "Colour"}}, "ph"});
  auto vis = wait_status([](const Json& s) { return s["visible"].contains("Scene B/Colour"); });
  ASSERT_TRUE(vis);
  EXPECT_EQ((*vis)["visible"]["Scene B/Colour"], false);

  send(obs::Action{{{"kind", "obs"}, {"obs", "record"}}, "ph"});
  ASSERT_TRUE(wait_status([](const Json& s) { return s["recording"] == true; }));
  // Paused, OBS calls the recording inactive; it can still be resumed.
  send(obs::Action{{{"kind", "obs"}, {"obs", "recordPause"}}, "ph"});
  auto paused = wait_status([](const Json& s) { return s["paused"] == true; });
  ASSERT_TRUE(paused);
  EXPECT_EQ((*paused)["recording"], true);
  send(obs::Action{{{"kind", "obs"}, {"obs", "recordPause"}}, "ph"});
  auto resumed = wait_status([](const Json& s) { return s["paused"] == false; });
  ASSERT_TRUE(resumed);
  EXPECT_EQ((*resumed)["recording"], true);
  // Pausing and resuming are the same toggle request, sent once for each press; the fake's own
  // state then confirms that the recording runs again.
  EXPECT_EQ(server.requests("ToggleRecordPause").size(), 2u);
  EXPECT_FALSE(server.model().paused);
  send(obs::Action{{{"kind", "obs"}, {"obs", "stream"}}, "ph"});
  ASSERT_TRUE(wait_status([](const Json& s) { return s["streaming"] == true; }));
}

TEST_F(ObsThread, ActionFailuresAreToastsToThePressingPhone) {
  FakeObs server;
  start();
  configure(config_for(server.port()));
  ASSERT_TRUE(wait_connected());
  struct Case {
    obs::Command cmd;
    std::string toast;
  };
  // The first seven are refused by the thread itself, with its own text. The last three are sent,
  // and OBS's comment comes back behind the same prefix. An operation that is not a string is
  // reported with an empty name.
  const Case cases[] = {
      {obs::Action{{{"kind", "obs"}, {"obs", "scene"}, {"name", "  "}}, "ph"}, "OBS: 名前が設定されていません"},
      {obs::Action{{{"kind", "obs"}, {"obs", "mute"}}, "ph"}, "OBS: 名前が設定されていません"},
      {obs::Action{{{"kind", "obs"}, {"obs", "source"}}, "ph"}, "OBS: 名前が設定されていません"},
      {obs::Action{{{"kind", "obs"}, {"obs", "recordPause"}}, "ph"}, "OBS: 録画していません"},
      {obs::Action{{{"kind", "obs"}, {"obs", "fly"}}, "ph"}, "OBS: 知らない操作です: fly"},
      {obs::Action{{{"kind", "obs"}, {"obs", 3}}, "ph"}, "OBS: 知らない操作です: "},
      {obs::Slide{0.3, "", "ph"}, "OBS: 音声の名前が設定されていません"},
      {obs::Action{{{"kind", "obs"}, {"obs", "scene"}, {"name", "Nope"}}, "ph"},
       "OBS: No source was found by the name of `Nope`."},
      {obs::Action{{{"kind", "obs"}, {"obs", "source"}, {"name", "Ghost"}, {"scene", "Scene A"}}, "ph"},
       "OBS: No source was found by the name of `Ghost`."},
      {obs::Action{{{"kind", "obs"}, {"obs", "replay"}}, "ph"}, "OBS: Your request type is not valid."},
  };
  for (const auto& c : cases) {
    // One command at a time: all cases use the same phone, so each toast must be read before the
    // next command can cause another.
    send(c.cmd);
    EXPECT_EQ(wait_toast("ph"), c.toast);
  }
  // Nothing was sent for the refusals made here.
  EXPECT_TRUE(server.requests("ToggleRecordPause").empty());
  EXPECT_EQ(api(2, "status")["body"]["connected"], true);
}

TEST_F(ObsThread, ApiStatusListsAndOtherOps) {
  FakeObs server;
  start();
  configure(config_for(server.port()));
  ASSERT_TRUE(wait_connected());
  auto status = api("s", "status");
  EXPECT_EQ(status["status"], 200);
  EXPECT_EQ(status["body"]["connected"], true);
  auto lists = api(7, "lists");
  EXPECT_EQ(lists["status"], 200);
  EXPECT_EQ(lists["body"], Json::parse(R"({"scenes":["Scene A","Scene B"],"inputs":["Desk","Mic"],
    "sources":{"Scene A":["Colour","Mic","Logo"],"Scene B":["Colour"]}})"));
  // A null request id is still answered, and the reply carries it back. An unknown operation gets
  // 404 without any need for OBS.
  auto other = api(nullptr, "scenes");
  EXPECT_EQ(other["status"], 404);
  EXPECT_EQ(other["body"], Json::parse(R"({"error":"not found"})"));

  server.on_request = [](fakeobs::Session& s, const Json& d) {
    if (d["requestType"] == "GetSceneItemList") {
      s.fail(d, "No source was found by the name of `Scene A`.");
      return true;
    }
    return false;
  };
  // One refused scene fails the whole list: the answer is 502 with OBS's text, not the lists
  // gathered so far.
  auto failed = api(8, "lists");
  EXPECT_EQ(failed["status"], 502);
  EXPECT_EQ(failed["body"], Json::parse(R"({"error":"No source was found by the name of `Scene A`."})"));
}

TEST_F(ObsThread, WithoutSettingsEveryCommandGetsItsImmediateAnswer) {
  start();
  // There is no server in this test. A port is given, but with enabled false it is not used, and
  // the state stays off instead of failed.
  configure({{"obs", {{"enabled", false}, {"port", 1}}}});
  auto status = api(1, "status");
  EXPECT_EQ(status["status"], 200);
  // All members are present even when nothing is connected; the maps are empty objects and the
  // scene an empty string, so a page can read them without checking.
  EXPECT_EQ(status["body"], Json::parse(R"({"kind":"obs","state":"off","reason":null,"connected":false,"error":null,
    "streaming":false,"recording":false,"paused":false,"scene":"","muted":{},"visible":{},"volumes":{}})"));
  auto lists = api(2, "lists");
  // The lists have to come from OBS, so without settings they are refused with 503, while the
  // status above is the thread's own and still answers 200.
  EXPECT_EQ(lists["status"], 503);
  EXPECT_EQ(lists["body"]["error"], "OBS の接続が設定されていません");
  send(obs::Action{{{"kind", "obs"}, {"obs", "record"}}, "ph"});
  EXPECT_EQ(wait_toast("ph"), "OBS の接続が設定されていません");
  send(obs::Slide{0.5, "Mic", "ph2"});
  EXPECT_EQ(wait_toast("ph2"), "OBS の接続が設定されていません");
  send(obs::Push{"ph3"});
  auto push = lines_.wait_line(fakeobs::payload_kind("ph3", "obs"), at_);
  ASSERT_TRUE(push);
  // A push sends one recipient the same object that the status operation returns as its body.
  EXPECT_EQ((*push)["payload"], status["body"]);
}

TEST_F(ObsThread, WhileWaitingToReconnectAndANewPortConnectsAtOnce) {
  // Nothing listens on this port, so the attempt is refused and does not run into a time-out.
  int refused = testsupport::free_port();
  start();
  configure(config_for(refused));
  auto s = wait_error("OBS につながりません（127.0.0.1:" + std::to_string(refused) +
                      "）。OBS の「ツール → WebSocket サーバー設定」を確かめてください");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["connected"], false);
  EXPECT_EQ((*s)["reason"], "unreachable");
  send(obs::Action{{{"kind", "obs"}, {"obs", "record"}}, "ph"});
  EXPECT_EQ(wait_toast("ph"), "OBS につながっていません");
  // Commands sent during the wait are answered straight away: lists with the not-connected error,
  // and status as usual.
  EXPECT_EQ(api(1, "lists")["body"]["error"], "OBS につながっていません");
  EXPECT_EQ(api(2, "status")["status"], 200);

  // Let the schedule grow, then save another port: it connects at once.
  ASSERT_TRUE(lines_.wait_diag("OBS: OBS につながりません（127.0.0.1:" + std::to_string(refused) +
                                   "）。OBS の「ツール → WebSocket サーバー設定」を確かめてください",
                               5s));
  std::this_thread::sleep_for(2500ms);  // inside the second wait (4 s)
  FakeObs server;
  auto saved = Clock::now();
  configure(config_for(server.port()));
  ASSERT_TRUE(server.wait_until([&] { return !server.session_starts().empty(); }, 5s));
  // The new port ends the current wait. The time is taken before the configuration is sent, so the
  // second allowed covers both handling it and connecting.
  EXPECT_LT(seconds(server.session_starts()[0] - saved), 1.0);
  auto up = wait_connected();
  ASSERT_TRUE(up);
  // Connecting clears the error left by the failed attempts; otherwise the pages would go on
  // showing it.
  EXPECT_TRUE((*up)["error"].is_null());
}

// OBS that is back is not left waiting for the schedule when someone presses:
// the press tries at once and runs on the new connection; a press whose try
// failed is told so, and the next press in the same wait waits for the
// schedule.
TEST_F(ObsThread, APressDuringTheWaitTriesAtOnce) {
  FakeObs server({.password = "pw"});
  // Atomic because the hook reads it while the test raises it later. Session numbers start at 1,
  // so the value 2 refuses the first two sessions.
  std::atomic<int> refuse{2};  // sessions that end before Identified
  server.on_identify = [&](fakeobs::Session& s, const Json&) {
    if (s.number() <= refuse.load()) {
      s.close(4009, "Authentication failed.");
      return true;
    }
    return false;
  };
  start();
  configure(config_for(server.port(), "pw"));
  ASSERT_TRUE(server.wait_until([&] { return server.session_starts().size() >= 2; }, 5s));
  ASSERT_TRUE(lines_.wait_diag("OBS: OBS の WebSocket のパスワードが違います", 5s));
  // Inside the 4 s wait after the second attempt: a press connects now.
  auto pressed = Clock::now();
  send(obs::Action{{{"kind", "obs"}, {"obs", "scene"}, {"name", "Scene B"}}, "ph"});
  // The request is on record before the fake has answered it.
  ASSERT_TRUE(server.wait_until([&] { return server.model().scene == "Scene B"; }, 3s));
  // Index 2 is the third session, the one the press caused. Left to the schedule, it would have
  // come 4 s after the second.
  EXPECT_LT(seconds(server.session_starts()[2] - pressed), 1.0);
  ASSERT_TRUE(wait_connected());

  // A press whose try fails is told; the next waits for the schedule.
  refuse = 100;
  // All sessions up to number 100 are refused from here on, so this drop is followed by failures
  // only.
  server.session()->drop();
  // The two earlier password failures lie before at_, so this can match only the retry after the
  // drop.
  ASSERT_TRUE(wait_status([](const Json& s) { return s["reason"] == "password"; }));  // the retry 2 s later
  // Four sessions so far: two refused, one that was up, and the refused retry. The first press
  // adds a fifth, and the second adds none.
  ASSERT_EQ(server.session_starts().size(), 4u);
  send(obs::Action{{{"kind", "obs"}, {"obs", "record"}}, "ph"});
  EXPECT_EQ(wait_toast("ph"), "OBS につながっていません");
  EXPECT_EQ(server.session_starts().size(), 5u);
  send(obs::Action{{{"kind", "obs"}, {"obs", "record"}}, "ph"});
  EXPECT_EQ(wait_toast("ph"), "OBS につながっていません");
  EXPECT_EQ(server.session_starts().size(), 5u);
  // The failed presses must not have been kept and sent later: a recording that starts long after
  // the press would surprise the user.
  EXPECT_TRUE(server.requests("ToggleRecord").empty());
}

TEST_F(ObsThread, DisablingObsEmptiesTheStatusAndDisconnects) {
  FakeObs server;
  start();
  configure(config_for(server.port(), "", panel_cells()));
  ASSERT_TRUE(wait_connected());
  // The cells stay as they were, so the maps can become empty only through disabling, not because
  // the names are no longer watched.
  configure({{"obs", {{"enabled", false}}}, {"profiles", panel_cells()}});
  auto s = wait_status([](const Json& s) { return s["connected"] == false; });
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, obs::status_json(obs::Status{}));
  send(obs::Action{{{"kind", "obs"}, {"obs", "record"}}, "ph"});
  // Disabled counts as not set up, so the toast differs from the one given while a configured OBS
  // is out of reach.
  EXPECT_EQ(wait_toast("ph"), "OBS の接続が設定されていません");
}

TEST_F(ObsThread, NewWatchedNamesRefreshOnTheSameConnection) {
  FakeObs server;
  start();
  configure(config_for(server.port()));
  auto s = wait_connected();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["muted"], Json::object());
  // Host, port and password are unchanged and only the cells are new, so the values for Mic have
  // to be fetched over the open connection.
  configure(config_for(server.port(), "", panel_cells()));
  ASSERT_TRUE(wait_status([](const Json& s) { return s["muted"].contains("Mic"); }));
  // A second session would mean that saving a panel layout interrupts the connection to OBS.
  EXPECT_EQ(server.session_starts().size(), 1u);
}

TEST_F(ObsThread, EndsWhenTheInboxClosesAndAtOnceWhenDropped) {
  {
    start();
    configure(nullptr);
    // Giving up the sender closes the inbox. The thread has to notice this and end by itself,
    // while its Thread object still exists.
    thread_->sender.reset();
    auto end = Clock::now() + 5s;
    // Polling with a deadline turns a thread that does not end into a failed check after 5 s.
    while (!thread_->finished() && Clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(thread_->finished());
    thread_.reset();
  }
  // Dropped while it waits for a Hello that never comes.
  FakeObs silent({.hello = false});
  start();
  configure(config_for(silent.port()));
  // Only once the session exists is the thread known to be past connecting, so that the drop meets
  // it waiting for the Hello.
  ASSERT_TRUE(silent.wait_until([&] { return !silent.session_starts().empty(); }, 5s));
  auto t0 = Clock::now();
  // Destroying the Thread has to interrupt that wait. Sitting out the 3 s allowed for a Hello
  // would break the limit of 1 s.
  thread_.reset();
  EXPECT_LT(seconds(Clock::now() - t0), 1.0);
}

}  // namespace
