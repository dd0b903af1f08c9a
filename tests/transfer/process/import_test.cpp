// POST /api/settings/import against the running program, with real
// extension processes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "program.h"
#include "rt/files.h"
#include "support/xserver.h"

using namespace tp;
using transfer::zip::Entry;

namespace {

std::string settings_text(rt::Json extensions, rt::Json switches = rt::Json::object()) {
  return rt::Json{{"app", "2.0.0"},
                  {"extensions", std::move(extensions)},
                  {"format", "quillmar-settings"},
                  {"quillmar", std::move(switches)},
                  {"version", 1}}
      .dump(2);
}

std::string archive(std::string settings, std::vector<Entry> more = {}) {
  more.insert(more.begin(), Entry{"quillmar.json", std::move(settings)});
  return transfer::zip::write(std::move(more));
}

rt::Json state_of(const Program& q) { return q.get("/api/state").json(); }

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Whether the process of a start line is alive (not gone, not a zombie).
bool running(const std::string& start_line) {
  const auto pid = start_line.substr(0, start_line.find(' '));
  auto stat = rt::read_file("/proc/" + pid + "/stat");
  if (!stat) {
    return false;
  }
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

}  // namespace

TEST(ImportRoute, SwitchesOnlyAndThePhones) {
  Home home;
  Program q(home);
  Phone phone(q.port(), q.key());
  auto r = q.import_settings(
      archive(settings_text(rt::Json::object(), {{"showCursor", false}, {"penPressure", false}, {"highFps", true}})));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (rt::Json{{"applied", rt::Json::array()}, {"ok", true}, {"skipped", rt::Json::array()}}));
  auto changed = phone.next_reload();
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (rt::Json{{"reload", rt::Json::array()}, {"type", "ext-changed"}}));
  auto st = state_of(q);
  EXPECT_EQ(st["showCursor"], false);
  EXPECT_EQ(st["highFps"], true);
  auto saved = rt::parse_or_discarded(home.read(home.config() / "settings.json"));
  EXPECT_EQ(saved["showCursor"], false);
  EXPECT_EQ(saved["penPressure"], false);
  EXPECT_EQ(saved["highFps"], true);

  // A switch that is missing or not a boolean is left alone; other keys are ignored.
  auto partial = rt::parse_or_discarded(settings_text(rt::Json::object(), {{"showCursor", true}, {"highFps", "no"}}));
  partial["unknown"] = {1, 2};
  r = q.import_settings(archive(partial.dump()));
  ASSERT_EQ(r.status, 200) << r.body;
  st = state_of(q);
  EXPECT_EQ(st["showCursor"], true);
  EXPECT_EQ(st["highFps"], true);
}

TEST(ImportRoute, RefusedArchivesChangeNothing) {
  Home home;
  home.install("pad", manifest("pad", {"state/"}));
  home.write(home.extension("pad") / "state" / "a.json", "old");
  Program q(home);
  ASSERT_TRUE(home.wait_starts("pad", 1)) << q.log();
  const rt::Json off = {{"showCursor", false}};
  const rt::Json exts = {{"pad", {{"enabled", false}}}};
  const std::vector<Entry> files = {{"extensions/pad/data/state/a.json", "new"}};
  auto with_version = [&](rt::Json v) {
    auto s = rt::parse_or_discarded(settings_text(exts, off));
    s["version"] = std::move(v);
    return archive(s.dump(), files);
  };
  auto without_version = [&] {
    auto s = rt::parse_or_discarded(settings_text(exts, off));
    s.erase("version");
    return archive(s.dump(), files);
  };
  const std::string not_settings = "Quillmar の設定のファイルではありません";
  const std::string newer = "新しい版の Quillmar で書き出したファイルです。Quillmar を更新してください";
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"not an archive", "PK but not really a zip file", "ファイルが壊れています"},
      {"empty", "", "ファイルが壊れています"},
      {"no settings entry", transfer::zip::write({{"settings.json", settings_text(exts, off)}}), not_settings},
      {"settings entry not JSON", archive("{\"format\": ", files), not_settings},
      {"text after the JSON", archive(settings_text(exts, off) + " x", files), not_settings},
      {"another format", archive(R"({"format": "other", "version": 1})", files), not_settings},
      // A settings entry is a few hundred bytes: one past 1 MiB is not read.
      {"settings entry over 1 MiB", archive(settings_text(exts, off) + std::string(1u << 20, ' '), files),
       not_settings},
      {"version 2", with_version(2), newer},
      {"version 1.0", with_version(1.0), newer},
      {"version \"1\"", with_version("1"), newer},
      {"version -1", with_version(-1), newer},
      {"no version", without_version(), newer},
  };
  for (const auto& c : cases) {
    auto r = q.import_settings(c.body);
    ASSERT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.json(), (rt::Json{{"error", c.error}, {"ok", false}})) << c.name;
  }
  auto over = announce_body(q.port(), "/api/settings/import", q.key(), 256ull * 1024 * 1024 + 1);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(state_of(q)["showCursor"], true);
  EXPECT_EQ(home.read(home.extension("pad") / "state" / "a.json"), "old");
  EXPECT_EQ(home.starts("pad").size(), 1u);
  EXPECT_TRUE(running(home.starts("pad")[0]));

  // Version 0 and a byte-order mark are accepted.
  auto s = rt::parse_or_discarded(settings_text(rt::Json::object(), off));
  s["version"] = 0;
  auto r = q.import_settings(archive("\xEF\xBB\xBF" + s.dump(2)));
  EXPECT_EQ(r.json()["ok"], true) << r.body;
  EXPECT_EQ(state_of(q)["showCursor"], false);
}

TEST(ImportRoute, EachExtensionOnItsOwn) {
  Home home;
  // Running, with data and an executable install file to replace.
  home.install("run", manifest("run", {"state/"}, {"tools/"}));
  home.write(home.extension("run") / "state" / "a.json", "old");
  home.write(home.extension("run") / "tools" / "tool.sh", "#!/bin/sh\necho old\n");
  fs::permissions(home.extension("run") / "tools" / "tool.sh", static_cast<fs::perms>(0750));
  // Disabled: its files are written, it stays off.
  home.install("off", manifest("off", {"state/"}, rt::Json::array(), false));
  // Named with no files and the same state: left as it is.
  home.install("same", manifest("same", {"state/"}));
  // Entries an import must refuse; the first of them runs and keeps running.
  const char* bad[][2] = {
      {"bad-dotdot", "data/state/../x"}, {"bad-empty", "data/state//x"},     {"bad-colon", "data/state/c:x"},
      {"bad-backslash", "data/state/a\\b"}, {"bad-place", "config/state/x"}, {"bad-uncovered", "data/other.json"},
  };
  for (const auto& b : bad) {
    home.install(b[0], manifest(b[0], {"state/"}, rt::Json::array(), std::string(b[0]) == "bad-dotdot"));
  }
  // Switching on an extension without an executable for this system.
  auto noexe = manifest("noexe", {"state/"}, rt::Json::array(), false);
  noexe["exe"] = rt::Json::object();
  home.install("noexe", noexe, false);

  Program q(home);
  ASSERT_TRUE(home.wait_starts("run", 1) && home.wait_starts("same", 1) && home.wait_starts("bad-dotdot", 1))
      << q.log();
  Phone phone(q.port(), q.key());

  rt::Json exts = {{"run", {{"enabled", true}, {"version", "9"}}}, {"off", {{"enabled", false}}},
                   {"same", {{"enabled", true}}},                   {"ghost", {{"enabled", true}}},
                   {"noexe", {{"enabled", true}}}};
  std::vector<Entry> files = {
      {"extensions/run/data/state/a.json", "new"},
      {"extensions/run/data/state/deep/b.json", "deep"},
      {"extensions/run/install/tools/tool.sh", "#!/bin/sh\necho new\n"},
      {"extensions/off/data/state/a.json", "for off"},
      {"extensions/ghost/data/state/a.json", "nobody"},
      {"not/an/extension", "ignored"},
  };
  for (const auto& b : bad) {
    exts[b[0]] = {{"enabled", std::string(b[0]) == "bad-dotdot"}};
    files.push_back({std::string("extensions/") + b[0] + "/data/state/ok.txt", "fine"});
    files.push_back({std::string("extensions/") + b[0] + "/" + b[1], "refused"});
  }
  auto r = q.import_settings(archive(settings_text(exts), files));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string broken = "ファイルが壊れています";
  auto skip = [](const std::string& id, const std::string& reason) {
    return rt::Json{{"id", id}, {"name", "Test " + id}, {"reason", reason}};
  };
  EXPECT_EQ(r.json(), (rt::Json{{"applied", {"off", "run", "same"}},
                                {"ok", true},
                                {"skipped",
                                 {skip("bad-backslash", broken), skip("bad-colon", broken), skip("bad-dotdot", broken),
                                  skip("bad-empty", broken), skip("bad-place", broken), skip("bad-uncovered", broken),
                                  {{"id", "ghost"}, {"reason", "この PC には入っていません"}},
                                  skip("noexe", "この OS には対応していません")}}}))
      << r.body;
  auto changed = phone.next_reload();
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (rt::Json{{"reload", {"off", "run"}}, {"type", "ext-changed"}}));

  // "run" was stopped, given its files and started again: the new process
  // read the new file at its start.
  ASSERT_TRUE(home.wait_starts("run", 2)) << q.log();
  auto runs = home.starts("run");
  EXPECT_EQ(runs.size(), 2u);
  EXPECT_FALSE(running(runs[0]));
  EXPECT_TRUE(running(runs[1]));
  EXPECT_EQ(runs[1].substr(runs[1].find(' ') + 1), "new") << ::testing::PrintToString(runs);
  EXPECT_EQ(home.read(home.extension("run") / "state" / "deep" / "b.json"), "deep");
  EXPECT_EQ(home.read(home.extension("run") / "tools" / "tool.sh"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(mode_of(home.extension("run") / "tools" / "tool.sh"), 0750u);
  EXPECT_EQ(home.read(home.extension("off") / "state" / "a.json"), "for off");
  EXPECT_TRUE(home.starts("off").empty());
  EXPECT_EQ(home.starts("same").size(), 1u);
  EXPECT_TRUE(running(home.starts("same")[0]));
  // The refused ones: nothing written, the running one untouched.
  for (const auto& b : bad) {
    EXPECT_FALSE(fs::exists(home.extension(b[0]) / "state")) << b[0];
  }
  EXPECT_EQ(home.starts("bad-dotdot").size(), 1u);
  EXPECT_TRUE(running(home.starts("bad-dotdot")[0]));
  EXPECT_FALSE(fs::exists(home.extension("ghost")));
  // No temporary file is left anywhere.
  for (const auto& e : fs::recursive_directory_iterator(home.config())) {
    EXPECT_EQ(e.path().string().find("quillmar-tmp"), std::string::npos) << e.path();
  }
  // The refused switch was not stored.
  auto saved = rt::parse_or_discarded(rt::read_file(home.config() / "settings.json").value_or("{}"));
  EXPECT_FALSE(saved.value("extensions", rt::Json::object()).contains("noexe"));
}

// A configuration file the manifest names that is no JSON (exported while
// broken, cut short): that extension's part fails with the file's name, and
// its running process and old file stay; a sound one beside it is applied.
TEST(ImportRoute, AConfigurationThatIsNoJsonFailsItsExtension) {
  Home home;
  for (const char* id : {"cut", "sound"}) {
    home.install(id, manifest(id, {"config.json"}));
    home.write(home.extension(id) / "config.json", R"({"old": true})");
  }
  Program q(home);
  ASSERT_TRUE(home.wait_starts("cut", 1) && home.wait_starts("sound", 1)) << q.log();
  auto r = q.import_settings(archive(settings_text({{"cut", {{"enabled", true}}}, {"sound", {{"enabled", true}}}}),
                                     {{"extensions/cut/data/config.json", R"({"profiles": [)"},
                                      {"extensions/sound/data/config.json", R"({"new": true})"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["applied"], rt::Json({"sound"})) << r.body;
  EXPECT_EQ(r.json()["skipped"],
            rt::Json({{{"id", "cut"}, {"name", "Test cut"}, {"reason", "config.json が壊れています（JSON として読めません）"}}}))
      << r.body;
  EXPECT_EQ(home.read(home.extension("cut") / "config.json"), R"({"old": true})");
  EXPECT_EQ(home.read(home.extension("sound") / "config.json"), R"({"new": true})");
  ASSERT_EQ(home.starts("cut").size(), 1u);
  EXPECT_TRUE(running(home.starts("cut")[0]));
}

// An archive another tool made, with directory entries and extra fields.
TEST(ImportRoute, ArchiveOfInfoZip) {
  Home home;
  home.install("pad", manifest("pad", {"state/"}, rt::Json::array(), false));
  Program q(home);
  const auto tree = home.root() / "tree";
  home.write(tree / "quillmar.json", settings_text({{"pad", {{"enabled", false}}}}));
  home.write(tree / "extensions" / "pad" / "data" / "state" / "a.json", "zipped");
  auto rc = 0;
  testsupport::run_command("cd '" + tree.string() + "' && zip -q -r ../made.zip .", &rc);
  ASSERT_EQ(rc, 0);
  auto r = q.import_settings(home.read(home.root() / "made.zip"));
  EXPECT_EQ(r.json(), (rt::Json{{"applied", {"pad"}}, {"ok", true}, {"skipped", rt::Json::array()}})) << r.body;
  EXPECT_EQ(home.read(home.extension("pad") / "state" / "a.json"), "zipped");
}

// Uploads at the same moment are imported one after the other: each
// succeeds and the file holds one of them whole.
TEST(ImportRoute, ImportsRunOneAtATime) {
  Home home;
  home.install("pad", manifest("pad", {"state/"}, rt::Json::array(), false));
  Program q(home);
  const std::string a(4 * 1024 * 1024, 'a');
  const std::string b(4 * 1024 * 1024, 'b');
  auto upload = [&](const std::string& content) {
    return archive(settings_text({{"pad", {{"enabled", false}}}}), {{"extensions/pad/data/state/big", content}});
  };
  const auto ua = upload(a);
  const auto ub = upload(b);
  for (int round = 0; round < 4; ++round) {
    Reply ra;
    Reply rb;
    std::thread ta([&] { ra = q.import_settings(ua); });
    std::thread tb([&] { rb = q.import_settings(ub); });
    ta.join();
    tb.join();
    EXPECT_EQ(ra.json()["applied"], rt::Json({"pad"})) << ra.body;
    EXPECT_EQ(rb.json()["applied"], rt::Json({"pad"})) << rb.body;
    auto got = home.read(home.extension("pad") / "state" / "big");
    EXPECT_TRUE(got == a || got == b);
    EXPECT_FALSE(fs::exists(home.extension("pad") / "state" / "big.quillmar-tmp"));
  }
}
