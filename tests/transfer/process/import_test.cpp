// POST /api/settings/import against the running program, with real
// extension processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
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

TEST(ImportRoute, EachExtensionGetsItsFilesAndState) {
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
  // Switching on an extension without an executable for this system.
  auto noexe = manifest("noexe", {"state/"}, rt::Json::array(), false);
  noexe["exe"] = rt::Json::object();
  home.install("noexe", noexe, false);

  Program q(home);
  ASSERT_TRUE(home.wait_starts("run", 1) && home.wait_starts("same", 1)) << q.log();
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
  auto r = q.import_settings(archive(settings_text(exts), files));
  ASSERT_EQ(r.status, 200) << r.body;
  auto skip = [](const std::string& id, const std::string& reason) {
    return rt::Json{{"id", id}, {"name", "Test " + id}, {"reason", reason}};
  };
  EXPECT_EQ(r.json(), (rt::Json{{"applied", {"off", "run", "same"}},
                                {"ok", true},
                                {"skipped",
                                 {{{"id", "ghost"}, {"reason", "この PC には入っていません"}},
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
  EXPECT_FALSE(fs::exists(home.extension("ghost")));
  // No temporary file is left anywhere.
  for (const auto& e : fs::recursive_directory_iterator(home.config())) {
    EXPECT_EQ(e.path().string().find("quillmar-tmp"), std::string::npos) << e.path();
  }
  // The refused switch was not stored.
  auto saved = rt::parse_or_discarded(rt::read_file(home.config() / "settings.json").value_or("{}"));
  EXPECT_FALSE(saved.value("extensions", rt::Json::object()).contains("noexe"));
}

// One installed extension's part that cannot be taken refuses the whole
// archive: no switch is set, no file of any extension replaced, nothing
// switched on or off, and the reply names each refused part. Entries the
// rules refuse, a configuration that is no JSON (exported while broken, cut
// short), a file that cannot be written.
TEST(ImportRoute, APartRefusedRefusesTheWholeArchive) {
  Home home;
  // A sound extension beside every refused one, running, with files to replace.
  home.install("sound", manifest("sound", {"state/", "config.json"}));
  home.write(home.extension("sound") / "state" / "a.json", "old");
  home.write(home.extension("sound") / "config.json", R"({"old": true})");
  home.install("off", manifest("off", {"state/"}, rt::Json::array(), false));
  const std::string broken = "ファイルが壊れています";
  struct Case {
    const char* id;
    std::vector<Entry> files;  // below extensions/<id>/
    std::string reason;
  } cases[] = {
      {"dotdot", {{"data/state/ok.txt", "fine"}, {"data/state/../x", "refused"}}, broken},
      {"empty", {{"data/state//x", "refused"}}, broken},
      {"colon", {{"data/state/c:x", "refused"}}, broken},
      {"backslash", {{"data/state/a\\b", "refused"}}, broken},
      {"place", {{"config/state/x", "refused"}}, broken},
      {"uncovered", {{"data/other.json", "refused"}}, broken},
      {"cut", {{"data/config.json", R"({"profiles": [)"}}, "config.json が壊れています（JSON として読めません）"},
      {"blocked", {{"data/state/ok.txt", "fine"}, {"data/state/blocked/c.json", "cannot go"}}, "設定を取り出せませんでした"},
  };
  for (const auto& c : cases) {
    home.install(c.id, manifest(c.id, {"state/", "config.json"}));
    home.write(home.extension(c.id) / "config.json", R"({"old": true})");
  }
  home.write(home.extension("blocked") / "state" / "blocked", "a file where the archive wants a folder");
  Program q(home);
  ASSERT_TRUE(home.wait_starts("sound", 1)) << q.log();
  for (const auto& c : cases) {
    ASSERT_TRUE(home.wait_starts(c.id, 1)) << c.id << q.log();
  }
  Phone phone(q.port(), q.key());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    std::vector<Entry> files = {{"extensions/sound/data/state/a.json", "new"},
                                {"extensions/sound/data/config.json", R"({"new": true})"},
                                {"extensions/off/data/state/a.json", "for off"}};
    for (const auto& f : c.files) {
      files.push_back({std::string("extensions/") + c.id + "/" + f.name, f.bytes});
    }
    rt::Json exts = {{"sound", {{"enabled", true}}}, {"off", {{"enabled", true}}}, {c.id, {{"enabled", false}}}};
    auto r = q.import_settings(archive(settings_text(exts, {{"showCursor", false}, {"highFps", true}}), files));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), (rt::Json{{"error", c.reason},
                                  {"ok", false},
                                  {"skipped", {{{"id", c.id}, {"name", std::string("Test ") + c.id}, {"reason", c.reason}}}}}))
        << r.body;
    EXPECT_EQ(state_of(q)["showCursor"], true);
    EXPECT_EQ(state_of(q)["highFps"], false);
    EXPECT_EQ(home.read(home.extension("sound") / "state" / "a.json"), "old");
    EXPECT_EQ(home.read(home.extension("sound") / "config.json"), R"({"old": true})");
    EXPECT_EQ(home.read(home.extension(c.id) / "config.json"), R"({"old": true})");
    // (A folder made for the files may stay behind, empty.)
    const auto off_state = home.extension("off") / "state";
    EXPECT_TRUE(!fs::exists(off_state) || fs::is_empty(off_state));
    EXPECT_FALSE(fs::exists(home.extension(c.id) / "state" / "ok.txt"));
    // Each goes on as it was: on and running (started again once a file
    // was to be written to it), or off.
    EXPECT_TRUE(home.starts("off").empty());
    const std::size_t runs = c.reason == "設定を取り出せませんでした" ? 2 : 1;
    ASSERT_TRUE(home.wait_starts(c.id, runs) && home.wait_starts("sound", runs)) << q.log();
    EXPECT_EQ(home.starts(c.id).size(), runs);
    EXPECT_TRUE(running(home.starts(c.id).back()));
    EXPECT_TRUE(running(home.starts("sound").back()));
    for (const auto& e : fs::recursive_directory_iterator(home.config())) {
      EXPECT_EQ(e.path().string().find("quillmar-tmp"), std::string::npos) << e.path();
    }
  }
  // The phones heard of none of them: the next they hear of is this import's.
  auto r = q.import_settings(archive(settings_text({{"sound", {{"enabled", true}}}}),
                                     {{"extensions/sound/data/config.json", R"({"new": true})"}}));
  EXPECT_EQ(r.json(), (rt::Json{{"applied", {"sound"}}, {"ok", true}, {"skipped", rt::Json::array()}})) << r.body;
  EXPECT_EQ(home.read(home.extension("sound") / "config.json"), R"({"new": true})");
  auto changed = phone.next_reload();
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (rt::Json{{"reload", {"sound"}}, {"type", "ext-changed"}}));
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

// An import killed while it writes its files leaves temporaries beside them;
// the next start removes those and nothing else: the files stay as they were,
// and so does a file of the user's whose name merely ends the same.
TEST(ImportRoute, WhatAKilledImportLeftGoesAtTheNextStart) {
  Home home;
  home.install("pad", manifest("pad", {"state/"}, rt::Json::array(), false));
  const auto state = home.extension("pad") / "state";
  home.write(state / "a", "old a");
  home.write(state / "mine.quillmar-tmp", "the user's");
  std::vector<Entry> entries;
  for (const char* name : {"a", "b", "c", "d"}) {
    entries.push_back({std::string("extensions/pad/data/state/") + name, std::string(32u << 20, 'x')});
  }
  const auto upload = archive(settings_text({{"pad", {{"enabled", false}}}}), std::move(entries));
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(state)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  {
    Program q(home);
    testsupport::PendingHttp pending(
        testsupport::HttpPeer{.port = q.port(), .limit = REPLY_WAIT},
        testsupport::HttpRequest{.method = "POST", .target = "/api/settings/import", .key = q.key(),
                                 .headers = {{"Content-Type", "application/zip"}}, .body = upload});
    const std::string in_state = state.string() + "/";
    ASSERT_TRUE(wait_for_open_file(
        q.pid(), [&](const std::string& p) { return p.starts_with(in_state) && p.ends_with(".quillmar-tmp"); },
        pending))
        << "the import ended before its files were seen being written";
    ASSERT_EQ(::kill(q.pid(), SIGKILL), 0);
    ASSERT_TRUE(pending.answering(REPLY_WAIT));  // the connection ends with the program
  }
  ASSERT_GT(names().size(), 2u) << "the killed import left no temporary";

  Program again(home);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "mine.quillmar-tmp"}));
  EXPECT_EQ(home.read(state / "a"), "old a");
  EXPECT_EQ(home.read(state / "mine.quillmar-tmp"), "the user's");
  EXPECT_EQ(again.import_settings(upload).json()["applied"], rt::Json({"pad"}));
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b", "c", "d", "mine.quillmar-tmp"}));
  EXPECT_FALSE(fs::exists(home.config() / "import.quillmar-tmp"));
}
