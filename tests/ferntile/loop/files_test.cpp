// The configuration and secrets files of the real program.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>

#include "ferntile_proc.h"

using namespace fttest;
namespace fs = std::filesystem;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

Json read_json(const fs::path& p) { return Json::parse(read_file(p)); }

Json with_secrets() {
  Json c = config_with({{"a", {{"action", {{"kind", "none"}}}}}});
  // OBS off: its thread would report the missing OBS on standard error.
  c["obs"] = {{"enabled", false}, {"password", "pw"}};
  c["youtube"] = {{"clientId", "cid"}, {"clientSecret", "cs"}};
  return c;
}

// The configuration as the pages read it: each secret's value left out,
// whether it is set said beside.
Json as_read(Json c, bool obs, bool client, bool secret) {
  if (c.contains("obs") && c["obs"].is_object()) {
    c["obs"].erase("password");
  }
  if (c.contains("youtube") && c["youtube"].is_object()) {
    c["youtube"].erase("clientId");
    c["youtube"].erase("clientSecret");
  }
  c["secretsSet"] = {{"obsPassword", obs}, {"googleClientId", client}, {"googleClientSecret", secret}};
  return c;
}

// secrets.json as stored: an OBS password beside the server it was set for.
Json stored_secrets(Json secrets) {
  secrets["obsPasswordServer"] = {{"host", "127.0.0.1"}, {"port", 4455}};
  return secrets;
}

// What the settings page gets for a config.json that could not be read: the
// reason, the file, and where the old one is kept (null: nowhere).
void expect_unreadable(Ferntile& ft, const Json& kept) {
  const fs::path file = ft.data_dir() / "config.json";
  auto r = ft.call("GET", "config");
  EXPECT_EQ(r["status"], 500) << r;
  EXPECT_EQ(r["body"]["error"].get<std::string>().rfind("設定を読めません（" + file.string() + "）: ", 0), 0u) << r;
  EXPECT_EQ(r["body"]["file"], file.string());
  EXPECT_EQ(r["body"]["kept"], kept);
  // The phone is told the same without the computer's paths.
  auto phone = ft.call("GET", "panel-config");
  EXPECT_EQ(phone["status"], 500);
  EXPECT_EQ(phone["body"], Json({{"error", "設定を読めません"}}));
}

}  // namespace

TEST(Files, HandOverFromTheHostsSettingsOnceThenTheFilesWin) {
  Ferntile first;
  first.register_with(with_secrets());
  EXPECT_EQ(first.call("GET", "config")["body"], as_read(with_secrets(), true, true, true));
  EXPECT_TRUE(first.wait_for_stderr("ferntile: Quillmar の settings.json の設定を " +
                                    (first.data_dir() / "config.json").string() + " に引き継ぎました\n"));
  Json saved = with_secrets();
  saved["obs"].erase("password");
  saved["youtube"] = Json::object();
  EXPECT_EQ(read_json(first.data_dir() / "config.json"), saved);
  EXPECT_EQ(read_json(first.data_dir() / "secrets.json"),
            stored_secrets({{"obsPassword", "pw"}, {"googleClientId", "cid"}, {"googleClientSecret", "cs"}}));
  first.close_stdin();
  ASSERT_EQ(first.wait_exit(), 0);

  // Restart: the host still carries its old copy; the files are used.
  Ferntile again({}, &first);
  again.register_with(config_with(Json::object()));
  EXPECT_EQ(again.call("GET", "config")["body"], as_read(with_secrets(), true, true, true));
  EXPECT_EQ(again.err(), "");
}

TEST(Files, SecretsWrittenIntoConfigByHandMoveOutAndTheOthersStayInMemory) {
  Ferntile ft;
  Json by_hand = config_with(Json::object());
  by_hand["obs"] = {{"password", "new-pw"}};
  write_file(ft.data_dir() / "config.json", by_hand.dump());
  write_file(ft.data_dir() / "secrets.json", R"({"obsPassword": "old", "googleClientId": "cid", "other": 1})");
  ft.register_with();
  Json expected = by_hand;
  expected["youtube"] = {{"clientId", "cid"}};
  EXPECT_EQ(ft.call("GET", "config")["body"], as_read(expected, true, true, false));
  Json on_disk = by_hand;
  on_disk["obs"] = Json::object();
  EXPECT_EQ(read_json(ft.data_dir() / "config.json"), on_disk);
  EXPECT_EQ(read_json(ft.data_dir() / "secrets.json"),
            stored_secrets({{"obsPassword", "new-pw"}, {"googleClientId", "cid"}, {"other", 1}}));
}

TEST(Files, SecretsMergeIntoMissingSectionsButNotIntoOtherValues) {
  Ferntile ft;
  Json c = config_with(Json::object());
  c["youtube"] = "not an object";
  write_file(ft.data_dir() / "config.json", c.dump());
  write_file(ft.data_dir() / "secrets.json", R"({"obsPassword": "pw", "googleClientId": "cid"})");
  ft.register_with();
  Json expected = c;
  expected["obs"] = {{"password", "pw"}};
  EXPECT_EQ(ft.call("GET", "config")["body"], as_read(expected, true, false, false));
}

TEST(Files, ConfigurationThatIsNotAnObjectLoadsWithoutMerging) {
  Ferntile ft;
  write_file(ft.data_dir() / "config.json", "[1, 2]");
  write_file(ft.data_dir() / "secrets.json", R"({"obsPassword": "pw"})");
  ft.register_with();
  EXPECT_EQ(ft.call("GET", "config")["body"], Json::array({1, 2}));
}

TEST(Files, UnreadableConfigIsKeptAsBrokenBeforeASaveReplacesIt) {
  Ferntile ft;
  write_file(ft.data_dir() / "config.json", "{ not json");
  ft.register_with(with_secrets());  // not used: the file exists
  EXPECT_TRUE(ft.wait_for_stderr("ferntile: 設定を読めません（" + (ft.data_dir() / "config.json").string() + "）: "));
  // Kept at once, so the settings page can say where before anything replaces it.
  expect_unreadable(ft, (ft.data_dir() / "config.json.broken").string());
  EXPECT_EQ(read_file(ft.data_dir() / "config.json.broken"), "{ not json");
  EXPECT_EQ(mode_of(ft.data_dir() / "config.json.broken"), 0600u);
  EXPECT_EQ(read_file(ft.data_dir() / "config.json"), "{ not json");  // untouched until a save
  EXPECT_FALSE(fs::exists(ft.data_dir() / "secrets.json"));

  Json fresh = config_with(Json::object());
  EXPECT_EQ(ft.call("PUT", "config", fresh)["status"], 200);
  EXPECT_EQ(read_file(ft.data_dir() / "config.json.broken"), "{ not json");
  EXPECT_EQ(read_json(ft.data_dir() / "config.json"), fresh);
  EXPECT_EQ(ft.call("GET", "config")["status"], 200);
}

TEST(Files, NoSaveWhenTheBrokenCopyCannotBeMade) {
  Ferntile ft;
  write_file(ft.data_dir() / "config.json", "{ not json");
  fs::create_directories(ft.data_dir() / "config.json.broken" / "in-the-way");
  ft.register_with();
  auto r = ft.call("PUT", "config", config_with(Json::object()));
  EXPECT_EQ(r["status"], 400);
  EXPECT_NE(r["body"]["error"].get<std::string>().find("config.json の控えを作れません"), std::string::npos) << r;
  EXPECT_EQ(read_file(ft.data_dir() / "config.json"), "{ not json");
  expect_unreadable(ft, nullptr);  // the state stays as it was
}

TEST(Files, UnreadableSecretsAreKeptAsBrokenBeforeTheyAreRewritten) {
  Ferntile ft;
  write_file(ft.data_dir() / "secrets.json", "[\"not an object\"]");
  ft.register_with();
  EXPECT_EQ(ft.call_local("PUT", "secrets", {{"obsPassword", "pw"}})["status"], 200);
  EXPECT_EQ(read_file(ft.data_dir() / "secrets.json.broken"), "[\"not an object\"]");
  EXPECT_EQ(mode_of(ft.data_dir() / "secrets.json.broken"), 0600u);
  EXPECT_EQ(read_json(ft.data_dir() / "secrets.json"), stored_secrets({{"obsPassword", "pw"}}));
}

TEST(Files, SavedFilesHaveTheExactFormat) {
  Ferntile ft;
  ft.register_with();
  Json c = Json::parse(R"({"profiles": [{"id": "p", "pages": [], "name": "名前"}], "obs": {"port": 4455}})");
  EXPECT_EQ(ft.call_local("PUT", "secrets", {{"obsPassword", ""}})["status"], 200);
  EXPECT_EQ(ft.call("PUT", "config", c)["status"], 200);
  EXPECT_EQ(read_file(ft.data_dir() / "config.json"),
            "{\n  \"obs\": {\n    \"port\": 4455\n  },\n  \"profiles\": [\n    {\n      \"id\": \"p\",\n"
            "      \"name\": \"名前\",\n      \"pages\": []\n    }\n  ]\n}");
  EXPECT_EQ(read_file(ft.data_dir() / "secrets.json"), "{\n  \"obsPassword\": \"\"\n}");
  EXPECT_FALSE(fs::exists(ft.data_dir() / "config.json.tmp"));
  EXPECT_FALSE(fs::exists(ft.data_dir() / "secrets.json.tmp"));
}

TEST(Files, FilesAndFolderArePrivateUnderAnOpenUmask) {
  Ferntile ft({.command = {"/bin/sh", "-c", "umask 000 && exec \"$0\"", "{exe}"}});
  ft.register_with();
  EXPECT_EQ(ft.call("PUT", "config", with_secrets())["status"], 200);
  EXPECT_EQ(ft.call_local("PUT", "secrets", {{"obsPassword", "pw"}})["status"], 200);
  EXPECT_EQ(mode_of(ft.data_dir() / "secrets.json"), 0600u);
  EXPECT_EQ(mode_of(ft.data_dir()), 0700u);
  EXPECT_EQ(mode_of(ft.home() / ".config" / "Quillmar"), 0700u);
  EXPECT_EQ(mode_of(ft.data_dir() / "config.json"), 0600u);  // it names programs a press runs
  // A temporary file left by an earlier run is not reused as it is.
  write_file(ft.data_dir() / "secrets.json.tmp", "stale");
  chmod((ft.data_dir() / "secrets.json.tmp").c_str(), 0666);
  EXPECT_EQ(ft.call_local("PUT", "secrets", {{"obsPassword", "pw2"}})["status"], 200);
  EXPECT_EQ(mode_of(ft.data_dir() / "secrets.json"), 0600u);
  EXPECT_FALSE(fs::exists(ft.data_dir() / "secrets.json.tmp"));
}

TEST(Files, DataFolderFollowsXdgConfigHome) {
  TempDir xdg("ft-xdg");
  Ferntile ft({.env = {{"XDG_CONFIG_HOME", xdg.path.string()}}});
  ft.register_with();
  EXPECT_EQ(ft.call("PUT", "config", config_with(Json::object()))["status"], 200);
  EXPECT_TRUE(fs::exists(xdg.path / "Quillmar" / "extensions" / "ferntile" / "config.json"));
  EXPECT_FALSE(fs::exists(ft.data_dir()));
}

TEST(Files, WithoutAHomeThereIsNoConfigurationAndSavingSaysSo) {
  Ferntile ft({.set_home = false, .unset = {"HOME", "XDG_CONFIG_HOME"}});
  ft.register_with(with_secrets());
  EXPECT_EQ(ft.call("GET", "config")["body"], nullptr);
  auto r = ft.call("PUT", "config", config_with(Json::object()));
  EXPECT_EQ(r["status"], 400);
  EXPECT_EQ(r["body"], Json({{"error", "設定の置き場所が分かりません"}}));
}

// A phone with the key reaches the same routes as the desktop page: what it
// can read carries whether each secret is set, never its value, and only the
// computer's own page may set one.
TEST(Files, NoSecretReachesAPhoneAndOnlyTheDesktopSetsThem) {
  Ferntile ft;
  ft.register_with(with_secrets());
  const Json stored = stored_secrets({{"obsPassword", "pw"}, {"googleClientId", "cid"}, {"googleClientSecret", "cs"}});
  auto read = ft.call("GET", "config");
  EXPECT_EQ(read["body"], as_read(with_secrets(), true, true, true));
  for (const char* secret : {"\"pw\"", "\"cid\"", "\"cs\""}) {
    EXPECT_EQ(read.dump().find(secret), std::string::npos) << secret;
  }

  auto refused = ft.call("PUT", "secrets", {{"obsPassword", "from a phone"}});
  EXPECT_EQ(refused["status"], 403);
  EXPECT_EQ(refused["body"], Json({{"error", "PC 本体からのみ操作できます"}}));
  // Secrets inside a saved configuration are not taken either; the stored ones stay, in memory too.
  Json sneaky = with_secrets();
  sneaky["obs"]["password"] = "from a phone";
  sneaky["youtube"].erase("clientSecret");
  EXPECT_EQ(ft.call("PUT", "config", sneaky)["status"], 200);
  EXPECT_EQ(read_json(ft.data_dir() / "secrets.json"), stored);
  EXPECT_EQ(ft.call("GET", "config")["body"]["secretsSet"], as_read(with_secrets(), true, true, true)["secretsSet"]);

  // The desktop page sets one; the others stay. Unknown names are refused whole.
  EXPECT_EQ(ft.call_local("PUT", "secrets", {{"obsPassword", "new"}})["status"], 200);
  Json now = stored;
  now["obsPassword"] = "new";
  EXPECT_EQ(read_json(ft.data_dir() / "secrets.json"), now);
  auto unknown = ft.call_local("PUT", "secrets", {{"obsPassword", "x"}, {"token", "y"}});
  EXPECT_EQ(unknown["status"], 400);
  EXPECT_EQ(read_json(ft.data_dir() / "secrets.json"), now);
  EXPECT_EQ(ft.call_local("PUT", "secrets", {{"obsPassword", ""}})["status"], 200);
  EXPECT_EQ(ft.call("GET", "config")["body"]["secretsSet"]["obsPassword"], false);
}

// A configuration file that is no plain file, or far larger than any
// configuration, is unreadable: the program never waits on it, never reads
// it without bound, and goes on answering.
TEST(Files, SpecialAndHugeConfigFilesAreUnreadable) {
  const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
      {"fifo", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }},
      {"zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
      {"huge", [](const fs::path& p) {
         Json c = config_with(Json::object());
         c["padding"] = std::string(50u << 20, 'x');
         write_file(p, c.dump());
       }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    Ferntile ft;
    fs::create_directories(ft.data_dir());
    make(ft.data_dir() / "config.json");
    ft.register_with(with_secrets());
    EXPECT_TRUE(ft.wait_for_stderr("ferntile: 設定を読めません（" + (ft.data_dir() / "config.json").string() + "）: "));
    // A plain file too large is kept; nothing of a FIFO or a link is.
    expect_unreadable(ft, std::string(name) == "huge" ? Json((ft.data_dir() / "config.json.broken").string()) : Json());
    // A save replaces it (a link itself, never what it points at).
    Json fresh = config_with(Json::object());
    EXPECT_EQ(ft.call("PUT", "config", fresh)["status"], 200);
    EXPECT_EQ(read_json(ft.data_dir() / "config.json"), fresh);
  }
}
