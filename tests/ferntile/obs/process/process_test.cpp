// The real ferntile against a fake OBS server on loopback, driven over its
// standard input and output as the host drives it: phone messages and page
// calls reach OBS, the status comes back, the end of input ends the program
// wherever the OBS thread is, and the password stays in its place.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "ferntile/obs/support/fake_obs.h"
#include "ferntile_proc.h"
#include "support/process.h"

namespace {

using fttest::Ferntile;
using fttest::Json;
using fakeobs::FakeObs;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string PASSWORD = "Geheim-pässwört-41";

Json cells() {
  return Json::parse(R"({
    "mute": {"action": {"kind": "obs", "obs": "mute", "name": "Mic"}},
    "sceneB": {"action": {"kind": "obs", "obs": "scene", "name": "Scene B"}},
    "logo": {"action": {"kind": "obs", "obs": "source", "name": "Logo", "scene": "Scene A"},
             "hold": {"kind": "obs", "obs": "record"}},
    "fader": {"type": "slider", "slide": {"kind": "obs", "name": " Mic "}}
  })");
}

Json config(int port, const std::string& password = PASSWORD) {
  Json c = fttest::config_with(cells());
  c["obs"] = {{"enabled", true}, {"host", "127.0.0.1"}, {"port", port}, {"password", password}};
  return c;
}

bool is_status(const Json& l, const std::string& to = "mobiles") {
  return l.value("type", "") == "ext-send" && l.value("to", "") == to && l["payload"].is_object() &&
         l["payload"].value("kind", "") == "obs";
}

Json wait_status(Ferntile& f, const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit = 10s) {
  Json l = f.wait_for([&](const Json& l) { return is_status(l) && pred(l["payload"]); }, limit);
  return l.is_null() ? l : l["payload"];
}

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(ObsProcess, PhonesAndPagesReachObsAndTheStatusComesBack) {
  FakeObs server({.password = PASSWORD});
  Ferntile f;
  f.register_with(config(server.port()));
  Json up = wait_status(f, [](const Json& s) { return s["connected"] == true; });
  ASSERT_FALSE(up.is_null());
  EXPECT_EQ(up["muted"], Json({{"Mic", false}}));
  EXPECT_EQ(up["visible"], Json({{"Scene A/Logo", true}}));
  EXPECT_EQ(up["volumes"], Json({{"Mic", 1.0}}));
  f.wait_for([](const Json& l) { return is_status(l, "host"); });

  // A phone's hello gets the status; presses and slides reach OBS.
  f.from_phone("ph1", {{"kind", "hello"}});
  Json hello = f.wait_for([](const Json& l) { return is_status(l, "ph1"); });
  EXPECT_EQ(hello["payload"], up);
  f.from_phone("ph1", {{"kind", "press"}, {"profile", "p"}, {"page", "g"}, {"cell", "mute"}});
  EXPECT_FALSE(wait_status(f, [](const Json& s) { return s["muted"]["Mic"] == true; }).is_null());
  f.from_phone("ph1", {{"kind", "press"}, {"profile", "p"}, {"page", "g"}, {"cell", "logo"}});
  EXPECT_FALSE(wait_status(f, [](const Json& s) { return s["visible"]["Scene A/Logo"] == false; }).is_null());
  f.from_phone("ph1", {{"kind", "press"}, {"profile", "p"}, {"page", "g"}, {"cell", "logo"}, {"hold", true}});
  EXPECT_FALSE(wait_status(f, [](const Json& s) { return s["recording"] == true; }).is_null());
  f.from_phone("ph1", {{"kind", "slide"}, {"profile", "p"}, {"page", "g"}, {"cell", "fader"}, {"value", 0.5}});
  Json slid = wait_status(f, [](const Json& s) { return s["volumes"]["Mic"].get<double>() < 0.9; });
  ASSERT_FALSE(slid.is_null());
  EXPECT_NEAR(slid["volumes"]["Mic"].get<double>(), 0.5, 1e-9);
  EXPECT_NEAR(server.model().inputs["Mic"].db, -18.74, 0.005);
  // Beyond the fader's top: clamped to 1, 0 dB.
  f.from_phone("ph1", {{"kind", "slide"}, {"profile", "p"}, {"page", "g"}, {"cell", "fader"}, {"value", 1.7}});
  EXPECT_FALSE(wait_status(f, [](const Json& s) { return s["volumes"]["Mic"] == 1.0; }).is_null());

  // Page calls.
  Json status = f.call("GET", "obs/status");
  EXPECT_EQ(status["status"], 200);
  EXPECT_EQ(status["body"]["connected"], true);
  Json lists = f.call("GET", "obs/lists");
  EXPECT_EQ(lists["status"], 200);
  EXPECT_EQ(lists["body"]["scenes"], Json::parse(R"(["Scene A","Scene B"])"));
  EXPECT_EQ(f.call("GET", "obs/scenes")["status"], 404);
  EXPECT_EQ(f.call("GET", "obs/")["status"], 404);

  // Nothing changes: nothing is written (events alike, and for an input no
  // cell uses), until a page asks.
  std::size_t before = f.lines().size();
  for (int i = 0; i < 10; ++i) {
    server.session()->event("InputVolumeChanged", {{"inputName", "Desk"}, {"inputVolumeDb", -3.0 * i}});
    server.session()->event("CurrentProgramSceneChanged", {{"sceneName", "Scene A"}});
  }
  f.call("GET", "obs/status");
  std::size_t obs_lines = 0;
  for (std::size_t i = before; i < f.lines().size(); ++i) {
    obs_lines += is_status(f.lines()[i]) || is_status(f.lines()[i], "host");
  }
  EXPECT_EQ(obs_lines, 0u);

  // The password is in secrets.json (the user's alone) and nowhere else: not
  // on either output, not in config.json, not in the program's arguments.
  EXPECT_EQ(f.raw_out().find(PASSWORD), std::string::npos);
  EXPECT_EQ(f.err().find(PASSWORD), std::string::npos);
  EXPECT_EQ(slurp(f.data_dir() / "config.json").find(PASSWORD), std::string::npos);
  EXPECT_NE(slurp(f.data_dir() / "secrets.json").find(PASSWORD), std::string::npos);
  struct stat st{};
  ASSERT_EQ(::stat((f.data_dir() / "secrets.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp("/proc/" + std::to_string(f.pid()) + "/cmdline").find(PASSWORD), std::string::npos);
  for (const auto& r : server.received()) {
    if (r.msg["d"].contains("authentication")) {
      EXPECT_EQ(f.raw_out().find(r.msg["d"]["authentication"].get<std::string>()), std::string::npos);
      EXPECT_EQ(f.err().find(r.msg["d"]["authentication"].get<std::string>()), std::string::npos);
    }
  }

  // The next start reads the password back from secrets.json.
  f.close_stdin();
  ASSERT_EQ(f.wait_exit(2s), 0);
  Ferntile again({}, &f);
  again.register_with(nullptr);
  EXPECT_FALSE(wait_status(again, [](const Json& s) { return s["connected"] == true; }).is_null());
}

TEST(ObsProcess, FailuresGoToStandardErrorAndTheStatus) {
  FakeObs server({.password = PASSWORD});
  Ferntile f;
  f.register_with(config(server.port(), "wrong"));
  Json s = wait_status(f, [](const Json& s) { return !s["error"].is_null(); });
  EXPECT_EQ(s["error"], "OBS の WebSocket のパスワードが違います");
  EXPECT_TRUE(f.wait_for_stderr("ferntile: OBS: OBS の WebSocket のパスワードが違います\n"));
  // While it waits to try again, a press gets its toast.
  f.from_phone("ph", {{"kind", "press"}, {"profile", "p"}, {"page", "g"}, {"cell", "mute"}});
  Json toast = f.payload("toast");
  EXPECT_EQ(toast["to"], "ph");
  EXPECT_EQ(toast["payload"]["text"], "OBS につながっていません");
  EXPECT_EQ(f.call("GET", "obs/lists")["status"], 503);

  // The right password, set from the desktop page, connects at once.
  auto saved = Clock::now();
  Json put = f.call_local("PUT", "secrets", {{"obsPassword", PASSWORD}});
  EXPECT_EQ(put["status"], 200);
  EXPECT_FALSE(wait_status(f, [](const Json& s) { return s["connected"] == true; }).is_null());
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - saved).count(), 1.5);
}

// As wait_status, also finding a status among the lines read since `from`
// (a call reads past the pushes that came before its reply).
Json status_since(Ferntile& f, std::size_t from, const std::function<bool(const Json&)>& pred) {
  auto line = f.find_since(from, [&](const Json& l) { return is_status(l) && pred(l["payload"]); }, 10s);
  if (!line) {
    ADD_FAILURE() << "no such status; stderr: " << f.err();
    return nullptr;
  }
  return (*line)["payload"];
}

// How many login replies `server` was sent.
int logins(FakeObs& server) {
  int n = 0;
  for (const auto& r : server.received()) {
    n += r.msg.value("op", -1) == 1 && r.msg["d"].contains("authentication");
  }
  return n;
}

// A page that points OBS at another server (a phone's machine, here another
// port) takes no stored password there: the password stays with the server
// it was set for, also across a restart on files that name another server.
TEST(ObsProcess, TheStoredPasswordGoesOnlyToTheServerItWasSetFor) {
  FakeObs mine({.password = PASSWORD});
  FakeObs other({.password = PASSWORD});
  Ferntile f;
  f.register_with(config(mine.port()));
  ASSERT_FALSE(wait_status(f, [](const Json& s) { return s["connected"] == true; }).is_null());
  EXPECT_EQ(Json::parse(slurp(f.data_dir() / "secrets.json"))["obsPasswordServer"],
            Json({{"host", "127.0.0.1"}, {"port", mine.port()}}));

  auto point_at = [&](const std::string& host, int port) {
    Json c = f.call("GET", "config")["body"];
    c["obs"]["host"] = host;
    c["obs"]["port"] = port;
    return f.call("PUT", "config", c)["status"];
  };
  std::size_t from = f.lines().size();
  EXPECT_EQ(point_at("127.0.0.1", other.port()), 200);
  Json s = status_since(f, from, [](const Json& s) { return s["reason"] == "password-needed"; });
  ASSERT_FALSE(s.is_null());
  EXPECT_EQ(logins(other), 0);
  EXPECT_EQ(f.call("GET", "config")["body"]["secretsSet"]["obsPassword"], false);
  EXPECT_FALSE(Json::parse(slurp(f.data_dir() / "secrets.json")).contains("obsPassword"));
  // Back to the first server: the password is gone for good.
  ASSERT_EQ(logins(mine), 1);
  from = f.lines().size();
  EXPECT_EQ(point_at(" 127.0.0.1 ", mine.port()), 200);
  EXPECT_TRUE(mine.wait_until([&] { return mine.session_starts().size() >= 2; }, 5s));
  // Connecting, then refused for want of a password.
  EXPECT_FALSE(status_since(f, from, [](const Json& s) { return s["state"] == "connecting"; }).is_null());
  EXPECT_FALSE(status_since(f, from, [](const Json& s) { return s["reason"] == "password-needed"; }).is_null());
  EXPECT_EQ(logins(mine), 1);

  // Set again from the desktop: for this server. A saved change that keeps
  // the server keeps it.
  from = f.lines().size();
  EXPECT_EQ(f.call_local("PUT", "secrets", {{"obsPassword", PASSWORD}})["status"], 200);
  ASSERT_FALSE(status_since(f, from, [](const Json& s) { return s["connected"] == true; }).is_null());
  Json c = f.call("GET", "config")["body"];
  c["profiles"][0]["name"] = "renamed";
  EXPECT_EQ(f.call("PUT", "config", c)["status"], 200);
  EXPECT_EQ(f.call("GET", "config")["body"]["secretsSet"]["obsPassword"], true);

  // Files that name another server (imported, written by hand) lose it at
  // the next start.
  f.close_stdin();
  ASSERT_EQ(f.wait_exit(2s), 0);
  Json on_disk = Json::parse(slurp(f.data_dir() / "config.json"));
  on_disk["obs"]["port"] = other.port();
  fttest::write_file(f.data_dir() / "config.json", on_disk.dump());
  Ferntile again({}, &f);
  again.register_with(nullptr);
  EXPECT_FALSE(wait_status(again, [](const Json& s) { return s["reason"] == "password-needed"; }).is_null());
  EXPECT_EQ(logins(other), 0);
  EXPECT_FALSE(Json::parse(slurp(again.data_dir() / "secrets.json")).contains("obsPassword"));
}

// The end of input ends the program at once, whatever the OBS thread is
// waiting for.
TEST(ObsProcess, EndOfInputEndsTheProgramAtOnce) {
  FakeObs silent({.hello = false});
  int refused = testsupport::free_port();
  struct Case {
    const char* name;
    int port;
    std::function<bool(Ferntile&)> ready;
  };
  const Case cases[] = {
      {"waiting for Hello", silent.port(),
       [&](Ferntile&) { return silent.wait_until([&] { return !silent.session_starts().empty(); }, 5s); }},
      {"waiting to reconnect", refused,
       [](Ferntile& f) { return f.wait_for_stderr("ferntile: OBS: OBS につながりません", 5s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ferntile f;
    f.register_with(config(c.port));
    ASSERT_TRUE(c.ready(f));
    auto t0 = Clock::now();
    f.close_stdin();
    EXPECT_EQ(f.wait_exit(2s), 0);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 0.5);
  }
}

}  // namespace
