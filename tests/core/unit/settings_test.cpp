/*
 * Checks the settings text and the file that holds it: what the parser accepts, the exact bytes
 * written, and how reading and updating cope with missing, broken, odd or contended files. Each
 * file test first makes a TempHome, which points XDG_CONFIG_HOME at a new folder, and the Settings
 * calls then find their file through that variable. The environment is shared by the whole
 * process, so a TempHome must come before the first Settings call of its test.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "rt/files.h"
#include "settings/settings.h"

namespace fs = std::filesystem;

namespace {

// A private configuration root for one test.
struct TempHome {
  fs::path root;
  // Leaves the Quillmar folder unmade, which the missing-file test relies on. mkdtemp fills in the
  // X's in place, so the template has to be a writable array.
  TempHome() {
    char tmpl[] = "/tmp/qm-settings-XXXXXX";
    root = mkdtemp(tmpl);
    setenv("XDG_CONFIG_HOME", root.c_str(), 1);
  }
  // Gives the owner full rights on the root first, so that removal is not stopped by its mode. The
  // error code keeps either step from throwing out of a destructor.
  ~TempHome() {
    std::error_code ec;
    fs::permissions(root, fs::perms::owner_all, ec);
    fs::remove_all(root, ec);
  }
  fs::path dir() const { return root / "Quillmar"; }
  fs::path file() const { return dir() / "settings.json"; }
  // Replaces the file's whole text. The temporary stream closes at the end of its statement, so
  // the bytes are written out before the caller goes on.
  void write(const std::string& text) const {
    fs::create_directories(dir());
    std::ofstream(file(), std::ios::binary) << text;
  }
  // The marker tells a file that could not be read from one that is empty.
  std::string read(const fs::path& p) const { return rt::read_file(p).value_or("<missing>"); }
};

}  // namespace

TEST(SettingsReader, Table) {
  // Known keys are held to their type and may come once; unknown keys may hold anything, even
  // twice. Null counts as unset for lastMobileIp and `enabled`, but not for `extensions`.
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"empty object", "{}", true},
      {"one BOM", "\xEF\xBB\xBF{\"highFps\":true}", true},
      {"several BOMs", "\xEF\xBB\xBF\xEF\xBB\xBF{\"highFps\":true}", true},
      {"unknown key", R"({"mine": [1,2], "showCursor": false})", true},
      {"null last address", R"({"lastMobileIp": null})", true},
      {"text for a boolean", R"({"showCursor": "yes"})", false},
      {"extensions null", R"({"extensions": null})", false},
      {"duplicate known key", R"({"highFps": true, "highFps": false})", false},
      {"duplicate unknown key", R"({"x": 1, "x": 2})", true},
      {"trailing text", "{} x", false},
      {"empty file", "", false},
      {"array", "[true, true, false]", false},
      {"number", "3", false},
      {"null", "null", false},
      {"bad enabled", R"({"extensions": {"pad": {"enabled": 1}}})", false},
      {"duplicate enabled", R"({"extensions": {"pad": {"enabled": true, "enabled": false}}})", false},
      {"enabled null", R"({"extensions": {"pad": {"enabled": null, "other": 1}}})", true},
      {"not UTF-8", "{\"lastMobileIp\": \"\xff\"}", false},
  };
  for (const auto& c : cases) {
    auto s = settings::Settings::parse(c.text);
    EXPECT_EQ(s.has_value(), c.valid) << c.name;
  }
  auto s = settings::Settings::parse("\xEF\xBB\xBF{\"highFps\":true,\"lastMobileIp\":\"10.0.0.2\"}");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->high_fps);
  // Not in the text, so it keeps its default.
  EXPECT_TRUE(s->show_cursor);
  EXPECT_EQ(s->last_mobile_ip, "10.0.0.2");
}

TEST(SettingsWriter, ExactBytes) {
  settings::Settings d;
  // An unset address and an empty extension list are left out, not written as null or {}.
  EXPECT_EQ(d.serialize(), "{\n  \"showCursor\": true,\n  \"penPressure\": true,\n  \"highFps\": false\n}");
  settings::Settings s;
  s.last_mobile_ip = "192.168.1.20";
  s.extensions["a"] = {};
  // Keys are given as z, a and y, b but are expected sorted at both levels, so the bytes do not
  // depend on the order of insertion. Extension "a", with nothing set, is written as an empty
  // object.
  s.extensions["b"] = {false, rt::Json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}};
  EXPECT_EQ(s.serialize(),
            "{\n  \"showCursor\": true,\n  \"penPressure\": true,\n  \"highFps\": false,\n"
            "  \"lastMobileIp\": \"192.168.1.20\",\n  \"extensions\": {\n    \"a\": {},\n    \"b\": {\n"
            "      \"enabled\": false,\n      \"config\": {\n        \"a\": {\n          \"b\": 3,\n          \"y\": 2\n"
            "        },\n        \"z\": 1\n      }\n    }\n  }\n}");
  EXPECT_EQ(settings::Settings::parse(s.serialize()), s);
}

TEST(SettingsFile, MissingFileGivesDefaultsAndNoFolder) {
  TempHome home;
  auto s = settings::Settings::read();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, settings::Settings{});
  // Reading alone must leave no trace on disk.
  EXPECT_FALSE(fs::exists(home.dir()));
}

TEST(SettingsFile, UpdateCreatesAPrivateFolder) {
  TempHome home;
  ASSERT_TRUE(settings::Settings::update([](settings::Settings& s) { s.high_fps = true; }).ok());
  struct stat st{};
  ASSERT_EQ(stat(home.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(settings::Settings::load().high_fps);
  // A save that succeeded leaves no temporary file behind.
  EXPECT_FALSE(fs::exists(home.dir() / "settings.json.tmp"));
}

TEST(SettingsFile, BrokenFileIsKeptBeforeRewriting) {
  TempHome home;
  home.write("{\"showCursor\": \"yes\"}");
  // read() reports the broken file as no value, while load() hides that behind the defaults.
  // update() also starts from the defaults, so below only penPressure differs from them.
  EXPECT_FALSE(settings::Settings::read());
  EXPECT_TRUE(settings::Settings::load().show_cursor);  // readers fall back
  ASSERT_TRUE(settings::Settings::update([](settings::Settings& s) { s.pen_pressure = false; }).ok());
  EXPECT_EQ(home.read(home.dir() / "settings.json.broken"), "{\"showCursor\": \"yes\"}");
  auto now = settings::Settings::read();
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->pen_pressure);
  EXPECT_TRUE(now->show_cursor);
}

TEST(SettingsFile, NothingReplacedWhenTheBackupCannotBeMade) {
  TempHome home;
  home.write("not json");
  // A folder where the backup would go makes the copy fail.
  fs::create_directories(home.dir() / "settings.json.broken" / "x");
  // The change is refused, and says so.
  EXPECT_FALSE(settings::Settings::update([](settings::Settings& s) { s.high_fps = true; }).ok());
  // With no copy kept aside, a rewrite would lose the only text there is, so the old bytes must
  // still be in place.
  EXPECT_EQ(home.read(home.file()), "not json");
}

// What is no file at all in its place is never waited on nor read without
// end: a FIFO, a link to /dev/zero. The change lands, and what was there is
// kept aside as it was.
TEST(SettingsFile, AFifoOrADeviceInItsPlaceNeitherHangsNorFills) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    // The type expected under the .broken name. For the link it is the link itself, not the device
    // it points to.
    fs::file_type kept;
  } cases[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, fs::file_type::fifo},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, fs::file_type::symlink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    fs::create_directories(home.dir());
    c.make(home.file());
    // Shared with the thread, which may outlive this round if it hangs and must still own a valid
    // promise.
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    std::thread([done] {
      (void)settings::Settings::read();
      done->set_value(settings::Settings::update([](settings::Settings& s) { s.high_fps = true; }).ok());
    }).detach();  // left behind when it hangs: the test fails and the process ends with it
    // The time limit comes before get(), which would wait for ever on a hung thread.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(result.get());
    // symlink_status does not follow links, so this proves that a plain file has taken the place
    // of the link or FIFO.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home.file())));
    EXPECT_TRUE(settings::Settings::load().high_fps);
    EXPECT_EQ(fs::symlink_status(home.dir() / "settings.json.broken").type(), c.kept);
  }
}

// Eighteen threads each change something different: sixteen add extensions e0 to e15 and two flip
// a flag. Reading, changing and writing must act as one step, since two updates starting from the
// same old file would lose one change, seen below as fewer than 16 extensions or a flag at its
// default.
TEST(SettingsFile, ParallelUpdatesAllLand) {
  TempHome home;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([i] {
      (void)settings::Settings::update([i](settings::Settings& s) { s.extensions["e" + std::to_string(i)].enabled = true; });
    });
  }
  threads.emplace_back([] { (void)settings::Settings::update([](settings::Settings& s) { s.high_fps = true; }); });
  threads.emplace_back([] { (void)settings::Settings::update([](settings::Settings& s) { s.show_cursor = false; }); });
  for (auto& t : threads) t.join();
  auto s = settings::Settings::read();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->extensions.size(), 16u);
  EXPECT_TRUE(s->high_fps);
  EXPECT_FALSE(s->show_cursor);
}

TEST(SettingsFile, UnknownKeysGoAtTheNextSave) {
  TempHome home;
  home.write(R"({"mine": 1, "lastMobileIp": null})");
  // An update that changes nothing still rewrites the file. The unknown key and the null address
  // both go, which leaves exactly the default bytes.
  ASSERT_TRUE(settings::Settings::update([](settings::Settings&) {}).ok());
  EXPECT_EQ(home.read(home.file()), settings::Settings{}.serialize());
}

TEST(SettingsFile, NoHomeMeansNoFile) {
  TempHome home;
  unsetenv("XDG_CONFIG_HOME");
  const char* old_home = getenv("HOME");
  // Copied before unsetenv, after which the pointer from getenv may no longer be used.
  std::string saved = old_home ? old_home : "";
  unsetenv("HOME");
  EXPECT_FALSE(settings::config_dir());
  // Having no place for the file is not an error: reading gives a value and updating reports
  // success.
  EXPECT_TRUE(settings::Settings::read());
  EXPECT_TRUE(settings::Settings::update([](settings::Settings& s) { s.high_fps = true; }).ok());  // nothing to save
  // Put back for the tests that run later in this process.
  if (old_home) setenv("HOME", saved.c_str(), 1);
}
