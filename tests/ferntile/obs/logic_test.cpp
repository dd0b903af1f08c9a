// The OBS client's pure parts: authentication, settings, watched names, the
// fader curve, events, answers and the reconnect schedule.

#include <gtest/gtest.h>

#include <cmath>

#include "ferntile/obs/support/obs29_record.h"
#include "obs/fader.h"
#include "obs/protocol.h"
#include "obs/settings.h"
#include "obs/status.h"
#include "obs/worker.h"

namespace {

namespace obs = ferntile::obs;

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The arguments are password, salt and challenge, in that order. All three are texts, so a swap
// would still compile; only a fixed expected value shows it. The password holds characters beyond
// ASCII, so its encoding counts too.
TEST(ObsAuth, AuthenticationStringOfAKnownChallenge) {
  // Worked out apart with `openssl dgst -sha256 -binary | base64`.
  EXPECT_EQ(obs::auth_string("pässwört日本", "lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=",
                             "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="),
            "YHXwrBM7zZ5laBr64lRrkBVCd/eIypY9rpxwSgRYjq8=");
}

// answer_hello has three outcomes, told apart by the variant's type: nothing to send, no password
// to answer with, or the authentication string itself.
TEST(ObsAuth, HelloDecidesWhetherToAuthenticate) {
  Json asks = {{"authentication", {{"challenge", "c"}, {"salt", "s"}}}, {"rpcVersion", 1}};
  // No authentication asked: none sent, even with a password.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(obs::answer_hello({{"rpcVersion", 1}}, "pw")));
  // An "authentication" that is not an object counts as not asked, so the login goes on without
  // one instead of failing.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(obs::answer_hello({{"authentication", "yes"}}, "pw")));
  // Asked without a password: nothing may be sent.
  EXPECT_TRUE(std::holds_alternative<obs::NoPasswordSet>(obs::answer_hello(asks, "")));
  auto answer = obs::answer_hello(asks, "pw");
  ASSERT_TRUE(std::holds_alternative<std::string>(answer));
  // Comparing with auth_string checks that salt and challenge are handed over in the right places;
  // the hash itself is pinned by the known challenge above.
  EXPECT_EQ(std::get<std::string>(answer), obs::auth_string("pw", "s", "c"));
  // Salt or challenge that are not texts count as empty.
  auto odd = obs::answer_hello({{"authentication", {{"challenge", 5}}}}, "pw");
  // The challenge is a number and the salt is missing altogether; both take the same path and the
  // result is still a string, not an exception.
  EXPECT_EQ(std::get<std::string>(odd), obs::auth_string("pw", "", ""));

  // Without an authentication string the key is left out, not sent as null; comparing the whole
  // object would show any extra key.
  EXPECT_EQ(obs::identify_message(std::nullopt), Json::parse(R"({"op":1,"d":{"rpcVersion":1,"eventSubscriptions":204}})"));
  EXPECT_EQ(obs::identify_message("x")["d"]["authentication"], "x");
}

// Only the boolean true under "enabled" gives settings. Once enabled, each bad field falls back to
// its own default and leaves the others as they were.
TEST(ObsSettings, Table) {
  struct Case {
    const char* obs;
    std::optional<obs::Settings> want;
  };
  using S = obs::Settings;
  // A port must be a JSON integer from 1 to 65535: 8080.0 is a float and "4456" a text, so both
  // become 4455, as do 0, -1 and 70000. The host is trimmed, and a blank one becomes 127.0.0.1.
  // The password keeps its spaces, since they may belong to it.
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"enabled": false, "port": 4455})", std::nullopt},
      {R"({"enabled": "true"})", std::nullopt},
      {R"({"enabled": 1})", std::nullopt},
      {R"({"enabled": true})", S{"127.0.0.1", 4455, ""}},
      {R"({"enabled": true, "host": "   ", "port": 0})", S{"127.0.0.1", 4455, ""}},
      {R"({"enabled": true, "host": 7, "port": -1})", S{"127.0.0.1", 4455, ""}},
      {R"({"enabled": true, "host": " obs.local ", "port": 8080.0})", S{"obs.local", 4455, ""}},
      {R"({"enabled": true, "port": 70000})", S{"127.0.0.1", 4455, ""}},
      {R"({"enabled": true, "port": "4456"})", S{"127.0.0.1", 4455, ""}},
      {R"({"enabled": true, "port": 1})", S{"127.0.0.1", 1, ""}},
      {R"({"enabled": true, "port": 65535, "password": " pw "})", S{"127.0.0.1", 65535, " pw "}},
      {R"({"enabled": true, "port": 4466, "password": 12})", S{"127.0.0.1", 4466, ""}},
  };
  for (const auto& c : cases) {
    // settings_from takes the whole config and finds the "obs" part itself, hence the wrapping.
    // The row's own text is printed to tell which one failed.
    EXPECT_EQ(obs::settings_from({{"obs", Json::parse(c.obs)}}), c.want) << c.obs;
  }
  // A config that is no object at all reads as OBS being off and does not throw.
  EXPECT_EQ(obs::settings_from(nullptr), std::nullopt);
  EXPECT_EQ(obs::settings_from(Json::array()), std::nullopt);
}

// Names are trimmed before repeats are dropped, so " Mic " and "Mic" are one entry, and the first
// place a name is met decides its position.
TEST(ObsSettings, WatchedNamesInOrderWithoutRepeats) {
  // Cells "d" and "e" name a source without a usable scene, "h" is of another kind and "i" has a
  // blank name, so none is watched. The array for cells, the text "junk" and the object for pages
  // are malformed on purpose: each is passed over, and the last profile must still be read.
  Json config = Json::parse(R"({"profiles": [
    {"pages": [{"cells": {
      "b": {"action": {"kind": "obs", "obs": "mute", "name": " Mic "}},
      "a": {"action": {"kind": "obs", "obs": "mute", "name": "Desk"},
            "hold": {"kind": "obs", "obs": "source", "name": "Logo", "scene": "Scene A"}},
      "c": {"action": {"kind": "obs", "obs": "mute", "name": "Mic"}},
      "d": {"action": {"kind": "obs", "obs": "source", "name": "Cam"}},
      "e": {"action": {"kind": "obs", "obs": "source", "name": "Cam", "scene": "  "}},
      "f": {"type": "slider", "slide": {"kind": "obs", "name": " Mic "},
            "action": {"kind": "obs", "obs": "mute", "name": "Ignored"}},
      "g": {"type": "slider", "slide": {"kind": "volume", "name": "Desk"}},
      "h": {"action": {"kind": "key", "obs": "mute", "name": "NotObs"}},
      "i": {"action": {"kind": "obs", "obs": "mute", "name": "  "}}
    }}, {"cells": []}, "junk"]},
    {"pages": {"not": "an array"}},
    {"pages": [{"cells": {
      "a": {"hold": {"kind": "obs", "obs": "source", "name": "Logo", "scene": "Scene A"}},
      "b": {"type": "slider", "slide": {"kind": "obs", "name": "Aux"}}
    }}]}
  ]})");
  obs::Watched w = obs::watched_from(config);
  // Cell keys are visited in key order: "a" before "b".
  EXPECT_EQ(w.mute, (std::vector<std::string>{"Desk", "Mic"}));
  // The pair is scene first, then source. It comes from "hold" entries, which count like actions,
  // and stands once although two profiles use it.
  EXPECT_EQ(w.visible, (std::vector<std::pair<std::string, std::string>>{{"Scene A", "Logo"}}));
  // A slider adds its "slide" name here and its action is not read, which is why "Ignored" is
  // missing from the mutes. "Desk" is missing because that slider's kind is "volume".
  EXPECT_EQ(w.volume, (std::vector<std::string>{"Mic", "Aux"}));
  EXPECT_EQ(obs::watched_from({{"profiles", "none"}}), obs::Watched{});
}

// The expected values follow level = ln(102 / (6 - dB)) / ln 17, which gives ln 17 / ln 17 = 1 at
// 0 dB and ln 1 = 0 at -96 dB. The inverse is dB = 6 - 102 / 17^level.
TEST(ObsFader, CurveAndInverse) {
  struct Case {
    Json db;
    double level;
  };
  // Values past either end are held there: 3 dB gives 1 and -200 dB gives 0. Null and the text
  // "-6" are not numbers and give 0. The last row is the inverse at 0.5, as 17^0.5 is the root of
  // 17.
  const Case cases[] = {
      {0, 1.0},     {0.0, 1.0},  {3, 1.0},   {-96, 0.0},       {-96.0, 0.0}, {-200, 0.0},
      {nullptr, 0}, {"-6", 0.0}, {-0.0, 1.0}, {6.0 - 102.0 / std::sqrt(17.0), 0.5},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(obs::fader_level(c.db), c.level, 1e-12) << c.db.dump();
  }
  // A point between the ends, where a straight line would differ: 6 + 30 = 36, and ln(102 / 36) /
  // ln 17 is about 0.368.
  EXPECT_NEAR(obs::fader_level(-30.0), std::log(102.0 / 36.0) / std::log(17.0), 1e-12);

  // At or below zero there is no dB value, not even -96, so a caller has to test the result before
  // using it.
  EXPECT_EQ(obs::fader_db(0.0), std::nullopt);  // silence through the multiplier
  EXPECT_EQ(obs::fader_db(-0.5), std::nullopt);
  EXPECT_EQ(obs::fader_db(1.0), 0.0);
  EXPECT_EQ(obs::fader_db(1.5), 0.0);
  // 102 / 4.1231 is about 24.74, and 6 - 24.74 gives -18.74.
  EXPECT_NEAR(*obs::fader_db(0.5), -18.74, 0.005);
  // The inverse undoes the curve across the range.
  for (double v = 0.05; v < 1.0; v += 0.05) {
    // The loop starts above 0 because the result is dereferenced here, and at 0 there would be
    // none.
    EXPECT_NEAR(obs::fader_level(*obs::fader_db(v)), v, 1e-9) << v;
  }
}

TEST(ObsEvents, Table) {
  // Id 7 stands in both scenes, so an event has to be matched by scene and id together. "Cam" is
  // cached here but absent from the base status, which lets a row show that an event can add it.
  obs::SceneItems items{{{"Scene A", "Logo"}, 7}, {{"Scene B", "Logo"}, 7}, {{"Scene A", "Cam"}, 3}};
  obs::Status base;
  // The names already in muted and volumes act as the list of watched inputs: an event for "Aux",
  // which is in neither, must not add it.
  base.muted = {{"Mic", false}};
  base.volumes = {{"Mic", 1.0}};
  base.visible = {{"Scene A/Logo", true}};
  base.scene = "Scene A";

  struct Case {
    const char* name;
    const char* d;
    // Makes the expected status from the base one; an empty body means the event must change
    // nothing.
    std::function<void(obs::Status&)> change;
  };
  const Case cases[] = {
      {"stream on", R"({"eventType":"StreamStateChanged","eventData":{"outputActive":true}})",
       [](obs::Status& s) { s.streaming = true; }},
      {"stream odd", R"({"eventType":"StreamStateChanged","eventData":{"outputActive":"yes"}})", [](obs::Status&) {}},
      {"record start", R"({"eventType":"RecordStateChanged","eventData":{"outputActive":true,"outputState":"OBS_WEBSOCKET_OUTPUT_STARTED"}})",
       [](obs::Status& s) { s.recording = true; }},
      {"record pause", R"({"eventType":"RecordStateChanged","eventData":{"outputActive":false,"outputState":"OBS_WEBSOCKET_OUTPUT_PAUSED"}})",
       [](obs::Status& s) {
         // The base is not recording and the event says outputActive false, so both flags must
         // come from the paused state: a paused recording still counts as recording.
         s.recording = true;
         s.paused = true;
       }},
      {"record state unnamed", R"({"eventType":"RecordStateChanged","eventData":{"outputActive":true,"outputState":"OBS_WEBSOCKET_OUTPUT_NEW"}})",
       [](obs::Status& s) { s.recording = true; }},
      {"volume watched", R"({"eventType":"InputVolumeChanged","eventData":{"inputName":"Mic","inputVolumeDb":-96}})",
       [](obs::Status& s) { s.volumes["Mic"] = 0; }},
      {"volume of another input", R"({"eventType":"InputVolumeChanged","eventData":{"inputName":"Aux","inputVolumeDb":-10}})",
       [](obs::Status&) {}},
      {"mute watched", R"({"eventType":"InputMuteStateChanged","eventData":{"inputName":"Mic","inputMuted":true}})",
       [](obs::Status& s) { s.muted["Mic"] = true; }},
      {"mute of another input", R"({"eventType":"InputMuteStateChanged","eventData":{"inputName":"Aux","inputMuted":true}})",
       [](obs::Status&) {}},
      {"scene", R"({"eventType":"CurrentProgramSceneChanged","eventData":{"sceneName":"Scene B"}})",
       [](obs::Status& s) { s.scene = "Scene B"; }},
      {"scene not text", R"({"eventType":"CurrentProgramSceneChanged","eventData":{"sceneName":3}})",
       [](obs::Status& s) { s.scene = ""; }},
      {"item of its scene only", R"({"eventType":"SceneItemEnableStateChanged","eventData":{"sceneName":"Scene A","sceneItemId":7,"sceneItemEnabled":false}})",
       [](obs::Status& s) { s.visible["Scene A/Logo"] = false; }},
      {"cached item added", R"({"eventType":"SceneItemEnableStateChanged","eventData":{"sceneName":"Scene A","sceneItemId":3,"sceneItemEnabled":true}})",
       [](obs::Status& s) { s.visible["Scene A/Cam"] = true; }},
      {"item not cached", R"({"eventType":"SceneItemEnableStateChanged","eventData":{"sceneName":"Scene A","sceneItemId":9,"sceneItemEnabled":true}})",
       [](obs::Status&) {}},
      {"other type", R"({"eventType":"InputCreated","eventData":{"inputName":"Mic"}})", [](obs::Status&) {}},
      {"no data", R"({"eventType":"StreamStateChanged"})", [](obs::Status&) {}},
  };
  for (const auto& c : cases) {
    // Each row works on fresh copies, so no event can affect a later row.
    obs::Status s = base;
    obs::Status want = base;
    c.change(want);
    obs::apply_event(s, items, Json::parse(c.d));
    // Compared as JSON, so only what status_json writes out is checked.
    EXPECT_EQ(obs::status_json(s), obs::status_json(want)) << c.name;
  }

}

// The events OBS 29 sends for a recording's start, pause, resume and stop,
// and stops while paused: after each step the panel shows what OBS holds.
TEST(ObsEvents, ARecordingFollowsWhatObs29Sends) {
  // Each step name is a key whose "events" are the eventData objects in sending order. The table
  // is const and adds no missing keys, so every step used below must exist in it.
  const Json table = Json::parse(fakeobs::OBS29_RECORD);
  struct Step {
    const char* name;
    bool recording, paused;
  };
  // The second run stops without a resume, so the stop itself has to clear the paused flag.
  const std::vector<std::vector<Step>> runs = {
      {{"start", true, false}, {"pause", true, true}, {"resume", true, false}, {"stop", false, false}},
      {{"start", true, false}, {"pause", true, true}, {"stop", false, false}},
  };
  for (const auto& run : runs) {
    // One status lives through all steps of a run, as each step builds on the one before; the next
    // run starts from a new one.
    obs::Status s;
    for (const auto& step : run) {
      SCOPED_TRACE(step.name);
      for (const auto& e : table[step.name]["events"]) {
        obs::apply_event(s, {}, {{"eventType", "RecordStateChanged"}, {"eventData", e}});
      }
      // Checked after the step's last event; states in between are left open.
      EXPECT_EQ(s.recording, step.recording);
      EXPECT_EQ(s.paused, step.paused);
    }
  }
}

// match_response sorts a message into data, a failure with its text, or something that is not the
// answer to this request and should be passed over.
TEST(ObsAnswers, OnlyTheStringIdOfTheRequestCompletesIt) {
  auto msg = [](const char* d) { return Json::parse(std::string(R"({"op":7,"d":)") + d + "}"); };
  // Another outcome becomes a marker text, so a wrong one shows up as a failed comparison instead
  // of a thrown exception.
  auto ok = [](const obs::Answer& a) { return std::holds_alternative<Json>(a) ? std::get<Json>(a) : Json("not data"); };
  auto failed = [](const obs::Answer& a) { return std::holds_alternative<obs::Failed>(a) ? std::get<obs::Failed>(a).text : ""; };
  auto other = [](const obs::Answer& a) { return std::holds_alternative<obs::NotTheAnswer>(a); };

  EXPECT_EQ(ok(obs::match_response(msg(R"({"requestId":"4","requestStatus":{"result":true},"responseData":{"a":1}})"), "4", "T")),
            Json({{"a", 1}}));
  // A success without responseData is still data, namely null, and so stays distinct from a
  // failure.
  EXPECT_EQ(ok(obs::match_response(msg(R"({"requestId":"4","requestStatus":{"result":true}})"), "4", "T")), nullptr);
  // The id is compared with its type: the number 4 does not answer the request "4".
  EXPECT_TRUE(other(obs::match_response(msg(R"({"requestId":4,"requestStatus":{"result":true}})"), "4", "T")));
  EXPECT_TRUE(other(obs::match_response(msg(R"({"requestId":"3","requestStatus":{"result":true}})"), "4", "T")));
  // The right id is not enough: op must be the number 7, so neither op 5 nor the text "7" is
  // taken.
  EXPECT_TRUE(other(obs::match_response(Json::parse(R"({"op":5,"d":{"requestId":"4"}})"), "4", "T")));
  EXPECT_TRUE(other(obs::match_response(Json::parse(R"({"op":"7","d":{"requestId":"4"}})"), "4", "T")));
  EXPECT_EQ(failed(obs::match_response(msg(R"({"requestId":"4","requestStatus":{"result":false,"comment":"No source"}})"), "4", "T")),
            "No source");
  // Only a boolean true is success, so the text "true" fails. The comment is no text either, so
  // the message is built from the request type.
  EXPECT_EQ(failed(obs::match_response(msg(R"({"requestId":"4","requestStatus":{"result":"true","comment":7}})"), "4", "ToggleRecord")),
            "ToggleRecord に失敗しました");
  // A missing requestStatus counts as a failure too, with the same built message.
  EXPECT_EQ(failed(obs::match_response(msg(R"({"requestId":"4"})"), "4", "GetSceneList")), "GetSceneList に失敗しました");
}

// OBS that comes back is found within 5 s, however long it was away.
TEST(ObsSchedule, DelaysDoubleUpToFiveSeconds) {
  std::vector<std::chrono::seconds> waits;
  auto d = obs::FIRST_DELAY;
  for (int i = 0; i < 7; ++i) {
    // Stored before stepping, so the first entry is FIRST_DELAY itself.
    waits.push_back(d);
    // 2 s doubles to 4 s; 4 s would double to 8 s and is cut to 5 s, where it stays.
    d = obs::next_delay(d);
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{2s, 4s, 5s, 5s, 5s, 5s, 5s}));
}

}  // namespace
