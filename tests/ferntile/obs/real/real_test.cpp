// ferntile against a real OBS Studio, started once for this program under
// Xvfb in a loopback-only network namespace. A second client of the test asks
// OBS what it holds; ferntile is driven over its standard input and output.

#include <gtest/gtest.h>
#include <ifaddrs.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "ferntile_proc.h"
#include "obs/fader.h"
#include "obs_probe.h"
#include "obs_studio.h"
#include "ferntile/obs/support/obs29_record.h"
#include "support/xserver.h"

namespace {

using fttest::Ferntile;
using fttest::Json;
using obstest::ObsProbe;
using obstest::ObsStudio;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string PASSWORD = "pässwört-日本";

Json cells() {
  return Json::parse(R"({
    "a": {"action": {"kind": "obs", "obs": "scene", "name": "Scene B"}},
    "b": {"action": {"kind": "obs", "obs": "mute", "name": "Mic"}},
    "c": {"action": {"kind": "obs", "obs": "source", "name": "Colour", "scene": "Scene A"}},
    "d": {"action": {"kind": "obs", "obs": "record"}},
    "e": {"action": {"kind": "obs", "obs": "scene", "name": "Nope"}},
    "f": {"type": "slider", "slide": {"kind": "obs", "name": "Mic"}},
    "g": {"action": {"kind": "obs", "obs": "recordPause"}}
  })");
}

bool is_status(const Json& l) {
  return l.value("type", "") == "ext-send" && l.value("to", "") == "mobiles" && l["payload"].is_object() &&
         l["payload"].value("kind", "") == "obs";
}

Json wait_status(Ferntile& f, const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit = 10s) {
  Json l = f.wait_for([&](const Json& l) { return is_status(l) && pred(l["payload"]); }, limit);
  return l.is_null() ? l : l["payload"];
}

// Polls OBS (through the probe) until `pred` holds, at most `limit`.
bool obs_shows(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// Waits until OBS has drawn `n` more pictures: a pause that spans none is
// one OBS cannot stop after (its recording never ends), and no user pauses
// for less than a picture.
bool pictures_pass(ObsProbe& probe, int n) {
  const int before = probe.data("GetStats").value("renderTotalFrames", 0);
  return obs_shows([&] { return probe.data("GetStats").value("renderTotalFrames", 0) >= before + n; }, 10s);
}

class RealObs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = std::make_unique<testsupport::XServer>(testsupport::XServer::start(testsupport::XServer::Kind::Xvfb, 1280, 720));
    obs_ = std::make_unique<ObsStudio>(PASSWORD);
    obs_->start();
  }
  static void TearDownTestSuite() {
    obs_.reset();
    display_.reset();
  }
  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "OBS said:\n" << obs_->log() << "\n";
    }
  }

  static Json config(const std::string& password) {
    Json c = fttest::config_with(cells());
    c["obs"] = {{"enabled", true}, {"port", obs_->port()}, {"password", password}};
    return c;
  }
  static void press(Ferntile& f, const std::string& cell) {
    f.from_phone("ph", {{"kind", "press"}, {"profile", "p"}, {"page", "g"}, {"cell", cell}});
  }
  static void slide(Ferntile& f, double v) {
    f.from_phone("ph", {{"kind", "slide"}, {"profile", "p"}, {"page", "g"}, {"cell", "f"}, {"value", v}});
  }

  static inline std::unique_ptr<testsupport::XServer> display_;
  static inline std::unique_ptr<ObsStudio> obs_;
};

TEST_F(RealObs, RunsInALoopbackOnlyNamespace) {
  ifaddrs* list = nullptr;
  ASSERT_EQ(getifaddrs(&list), 0);
  std::set<std::string> names;
  for (auto* i = list; i != nullptr; i = i->ifa_next) {
    names.insert(i->ifa_name);
  }
  freeifaddrs(list);
  EXPECT_EQ(names, std::set<std::string>{"lo"});
}

TEST_F(RealObs, AWrongPasswordIsReported) {
  Ferntile f;
  f.register_with(config("not the password"));
  Json s = wait_status(f, [](const Json& s) { return !s["error"].is_null(); });
  EXPECT_EQ(s["error"], "OBS の WebSocket のパスワードが違います");
  EXPECT_EQ(s["reason"], "password");  // what the pages show
  EXPECT_TRUE(f.wait_for_stderr("ferntile: OBS: OBS の WebSocket のパスワードが違います"));
}

TEST_F(RealObs, TheStatusIsWhatObsHolds) {
  Ferntile f;
  f.register_with(config(PASSWORD));
  Json s = wait_status(f, [](const Json& s) { return s["connected"] == true; });
  ASSERT_FALSE(s.is_null());

  ObsProbe probe(obs_->port(), PASSWORD);
  Json record = probe.data("GetRecordStatus");
  Json volume = probe.data("GetInputVolume", {{"inputName", "Mic"}});
  Json item = probe.data("GetSceneItemId", {{"sceneName", "Scene A"}, {"sourceName", "Colour"}});
  Json want = {
      {"kind", "obs"},
      {"state", "connected"},
      {"reason", nullptr},
      {"connected", true},
      {"error", nullptr},
      {"scene", probe.data("GetCurrentProgramScene")["currentProgramSceneName"]},
      {"streaming", probe.data("GetStreamStatus")["outputActive"]},
      {"recording", record["outputActive"]},
      {"paused", record["outputPaused"]},
      {"muted", {{"Mic", probe.data("GetInputMute", {{"inputName", "Mic"}})["inputMuted"]}}},
      {"visible",
       {{"Scene A/Colour",
         probe.data("GetSceneItemEnabled", {{"sceneName", "Scene A"}, {"sceneItemId", item["sceneItemId"]}})
             ["sceneItemEnabled"]}}},
      {"volumes", {{"Mic", ferntile::obs::fader_level(volume["inputVolumeDb"])}}},
  };
  EXPECT_EQ(s, want);

  // The lists are OBS's own.
  Json lists = f.call("GET", "obs/lists");
  EXPECT_EQ(lists["status"], 200);
  Json scenes = Json::array();
  Json sources = Json::object();
  const Json scene_list = probe.data("GetSceneList");
  for (const auto& sc : scene_list["scenes"]) {
    scenes.push_back(sc["sceneName"]);
    Json names = Json::array();
    const Json items = probe.data("GetSceneItemList", {{"sceneName", sc["sceneName"]}});
    for (const auto& it : items["sceneItems"]) {
      names.push_back(it["sourceName"]);
    }
    sources[sc["sceneName"].get<std::string>()] = names;
  }
  Json inputs = Json::array();
  const Json input_list = probe.data("GetInputList");
  for (const auto& in : input_list["inputs"]) {
    inputs.push_back(in["inputName"]);
  }
  EXPECT_EQ(lists["body"], Json({{"scenes", scenes}, {"inputs", inputs}, {"sources", sources}}));
}

TEST_F(RealObs, CellsAndSlidersControlObs) {
  Ferntile f;
  f.register_with(config(PASSWORD));
  ASSERT_FALSE(wait_status(f, [](const Json& s) { return s["connected"] == true; }).is_null());
  ObsProbe probe(obs_->port(), PASSWORD);
  auto program_scene = [&] { return probe.data("GetCurrentProgramScene")["currentProgramSceneName"]; };

  // Scenes, both ways.
  press(f, "a");
  EXPECT_TRUE(obs_shows([&] { return program_scene() == "Scene B"; }));
  EXPECT_FALSE(wait_status(f, [](const Json& s) { return s["scene"] == "Scene B"; }).is_null());
  probe.data("SetCurrentProgramScene", {{"sceneName", "Scene A"}});
  EXPECT_FALSE(wait_status(f, [](const Json& s) { return s["scene"] == "Scene A"; }).is_null());

  // Mute.
  bool muted = probe.data("GetInputMute", {{"inputName", "Mic"}})["inputMuted"];
  press(f, "b");
  EXPECT_TRUE(obs_shows([&] { return probe.data("GetInputMute", {{"inputName", "Mic"}})["inputMuted"] == !muted; }));
  EXPECT_FALSE(wait_status(f, [&](const Json& s) { return s["muted"]["Mic"] == !muted; }).is_null());

  // The slider through the fader curve.
  slide(f, 0.5);
  EXPECT_TRUE(obs_shows([&] {
    double db = probe.data("GetInputVolume", {{"inputName", "Mic"}})["inputVolumeDb"];
    return std::abs(db - (6 - 102 / std::sqrt(17.0))) < 0.01;
  }));
  Json half = wait_status(f, [](const Json& s) { return std::abs(s["volumes"]["Mic"].get<double>() - 0.5) < 1e-3; });
  EXPECT_FALSE(half.is_null());
  slide(f, 0);
  EXPECT_TRUE(obs_shows([&] { return probe.data("GetInputVolume", {{"inputName", "Mic"}})["inputVolumeMul"] == 0; }));
  EXPECT_FALSE(wait_status(f, [](const Json& s) { return s["volumes"]["Mic"] == 0; }).is_null());

  // A source cell hides the scene item.
  Json id = probe.data("GetSceneItemId", {{"sceneName", "Scene A"}, {"sourceName", "Colour"}})["sceneItemId"];
  auto enabled = [&] {
    return probe.data("GetSceneItemEnabled", {{"sceneName", "Scene A"}, {"sceneItemId", id}})["sceneItemEnabled"];
  };
  ASSERT_EQ(enabled(), true);
  press(f, "c");
  EXPECT_TRUE(obs_shows([&] { return enabled() == false; }));
  EXPECT_FALSE(wait_status(f, [](const Json& s) { return s["visible"]["Scene A/Colour"] == false; }).is_null());

  // Recording starts and stops, and leaves its file.
  press(f, "d");
  EXPECT_FALSE(wait_status(f, [](const Json& s) { return s["recording"] == true; }).is_null());
  EXPECT_EQ(probe.data("GetRecordStatus")["outputActive"], true);
  auto bytes_grow = [&] {
    const int before = probe.data("GetRecordStatus").value("outputBytes", 0);
    return obs_shows([&] { return probe.data("GetRecordStatus").value("outputBytes", 0) > before; }, 10s);
  };
  EXPECT_TRUE(bytes_grow());
  // Paused and resumed from the panel: still recording while paused.
  press(f, "g");
  Json paused = wait_status(f, [](const Json& s) { return s["paused"] == true; });
  ASSERT_FALSE(paused.is_null());
  EXPECT_EQ(paused["recording"], true);
  EXPECT_TRUE(obs_shows([&] { return probe.data("GetRecordStatus")["outputPaused"] == true; }));
  EXPECT_TRUE(pictures_pass(probe, 3));
  press(f, "g");
  Json resumed = wait_status(f, [](const Json& s) { return s["paused"] == false; });
  ASSERT_FALSE(resumed.is_null());
  EXPECT_EQ(resumed["recording"], true);
  EXPECT_TRUE(obs_shows([&] { return probe.data("GetRecordStatus")["outputPaused"] == false; }));
  EXPECT_TRUE(bytes_grow());
  press(f, "d");
  EXPECT_FALSE(wait_status(f, [](const Json& s) { return s["recording"] == false; }).is_null());
  EXPECT_TRUE(obs_shows([&] { return probe.data("GetRecordStatus")["outputActive"] == false; }));
  EXPECT_FALSE(fs::is_empty(obs_->recordings()));

  // An unknown scene: OBS's own comment as the toast.
  std::string comment = probe.request("SetCurrentProgramScene", {{"sceneName", "Nope"}})["requestStatus"]["comment"];
  press(f, "e");
  Json toast = f.payload("toast");
  EXPECT_EQ(toast["to"], "ph");
  EXPECT_EQ(toast["payload"]["text"], "OBS: " + comment);
}

// What OBS sends for a recording's start, pause, resume and stop: each
// step's RecordStateChanged events up to the one that settles it, and
// GetRecordStatus then. The file's name and the running figures (time code,
// duration, bytes) are only checked for their kind.
TEST_F(RealObs, RecordEventsAreTheFakesTable) {
  ObsProbe probe(obs_->port(), PASSWORD, 64 /* Outputs */);
  const std::pair<const char*, const char*> volatile_of_kind[] = {
      {"outputPath", "string"}, {"outputTimecode", "string"}, {"outputDuration", "number"}, {"outputBytes", "number"}};
  auto settled = [&](Json d, const Json& table) {
    for (const auto& [key, kind] : volatile_of_kind) {
      const Json* want = table.is_object() && table.contains(key) ? &table[key] : nullptr;
      if (d.contains(key) && want != nullptr && d[key].type_name() == std::string(kind) &&
          want->type_name() == std::string(kind)) {
        d[key] = *want;
      }
    }
    return d;
  };
  const Json table = Json::parse(fakeobs::OBS29_RECORD);
  struct Step {
    const char* name;
    const char* request;
    const char* settles;
  };
  const Step steps[] = {{"start", "ToggleRecord", "OBS_WEBSOCKET_OUTPUT_STARTED"},
                        {"pause", "ToggleRecordPause", "OBS_WEBSOCKET_OUTPUT_PAUSED"},
                        {"resume", "ToggleRecordPause", "OBS_WEBSOCKET_OUTPUT_RESUMED"},
                        {"stop", "ToggleRecord", "OBS_WEBSOCKET_OUTPUT_STOPPED"}};
  Json got = Json::object();
  for (const auto& step : steps) {
    const Json& want = table.value(step.name, Json::object());
    Json answer = probe.data(step.request);
    Json events = Json::array();
    for (std::size_t i = 0;; ++i) {
      Json e = probe.next_event(30s);
      if (e.value("eventType", "") != "RecordStateChanged") {
        continue;
      }
      const Json& want_events = want.value("events", Json::array());
      events.push_back(settled(e["eventData"], i < want_events.size() ? want_events[i] : Json()));
      if (e["eventData"].value("outputState", "") == step.settles) {
        break;
      }
    }
    // Right after its STOPPED event OBS may still call the recording active:
    // the status it settles on is the one the table keeps.
    Json status = probe.data("GetRecordStatus");
    if (std::string(step.name) == "stop") {
      EXPECT_TRUE(obs_shows([&] { return (status = probe.data("GetRecordStatus"))["outputActive"] == false; }, 10s));
    }
    got[step.name] = {{"answer", answer}, {"events", events}, {"status", settled(status, want.value("status", Json()))}};
    // A running recording writes pictures before the next step, as one a user
    // pauses or stops does (OBS stops one only after its first pictures).
    if (status.value("outputActive", false) && !status.value("outputPaused", false)) {
      const auto bytes = status.value("outputBytes", 0);
      EXPECT_TRUE(obs_shows([&] { return probe.data("GetRecordStatus").value("outputBytes", 0) > bytes; }, 10s));
    } else if (status.value("outputPaused", false)) {
      EXPECT_TRUE(pictures_pass(probe, 3));
    }
  }
  EXPECT_EQ(got, table) << got.dump(2);
}

// Last: it restarts OBS. OBS that was away is found again within about 5 s
// of listening, however long it was away; a press while ferntile waits
// tries at once and runs.
TEST_F(RealObs, KilledObsIsReportedAndFoundAgainSoon) {
  using Clock = std::chrono::steady_clock;
  const std::string unreachable = "ferntile: OBS: OBS につながりません";
  Ferntile f;
  f.register_with(config(PASSWORD));
  ASSERT_FALSE(wait_status(f, [](const Json& s) { return s["connected"] == true; }).is_null());
  obs_->kill9();
  Json lost = wait_status(f, [](const Json& s) { return s["connected"] == false; });
  ASSERT_FALSE(lost.is_null());
  EXPECT_EQ(lost["error"].get<std::string>().rfind("OBS との接続が切れました", 0), 0u) << lost["error"];
  EXPECT_TRUE(f.wait_for_stderr("ferntile: OBS: OBS との接続が切れました"));
  // Three failed attempts (2, 6 and 11 s after the loss): the wait is as long
  // as it gets.
  ASSERT_TRUE(f.wait_for_stderr(unreachable, 20s, 3)) << f.err();
  obs_->start();
  const auto listening = Clock::now();
  Json back = wait_status(f, [](const Json& s) { return s["connected"] == true; }, 20s);
  ASSERT_FALSE(back.is_null());
  EXPECT_TRUE(back["error"].is_null());
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - listening).count(), 6.5);

  // Away again: a scene pressed as soon as OBS listens switches at once.
  obs_->kill9();
  ASSERT_FALSE(wait_status(f, [](const Json& s) { return s["connected"] == false; }).is_null());
  ASSERT_TRUE(f.wait_for_stderr(unreachable, 20s, 5)) << f.err();  // two more: a 5 s wait
  obs_->start();
  const auto pressed = Clock::now();
  press(f, "a");
  ASSERT_FALSE(wait_status(f, [](const Json& s) { return s["connected"] == true; }, 10s).is_null());
  Json switched = wait_status(f, [](const Json& s) { return s["scene"] == "Scene B"; }, 10s);
  ASSERT_FALSE(switched.is_null());
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - pressed).count(), 2.0);
  ObsProbe probe(obs_->port(), PASSWORD);
  EXPECT_EQ(probe.data("GetCurrentProgramScene")["currentProgramSceneName"], "Scene B");
}

}  // namespace
