// POST /api/settings/export against the running program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>

#include "program.h"

using namespace tp;

namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

std::vector<std::string> names(const std::vector<transfer::zip::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    out.push_back(e.name);
  }
  return out;
}

}  // namespace

TEST(ExportRoute, NothingInstalledAndTheNextFreeName) {
  Home home;
  Program q(home);
  auto r = q.export_settings();
  ASSERT_EQ(r.status, 200) << r.body;
  const auto first = home.downloads() / "Quillmar-settings.zip";
  EXPECT_EQ(r.json(), (rt::Json{{"name", "Quillmar-settings.zip"}, {"ok", true}, {"path", first.string()},
                                {"skipped", rt::Json::array()}}));
  auto entries = entries_of(home.read(first));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "quillmar.json");
  // No settings.json: the default switches.
  EXPECT_EQ(entries[0].bytes, R"({
  "app": "2.0.0",
  "extensions": {},
  "format": "quillmar-settings",
  "quillmar": {
    "highFps": false,
    "penPressure": true,
    "showCursor": true
  },
  "version": 1
})");

  auto again = q.export_settings();
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["name"], "Quillmar-settings (2).zip");
  EXPECT_EQ(again.json()["path"], (home.downloads() / "Quillmar-settings (2).zip").string());
}

TEST(ExportRoute, WhatEachBackupListCarries) {
  Home home;
  // Carried: a folder item written with a doubled slash, a file item, a
  // folder reached through a link, and an install folder. Not carried: a
  // missing file, a missing folder, a folder item naming a file, links and
  // names an import would refuse.
  home.install("alpha", manifest("alpha", {"state//", "config.json", "missing.json", "nofolder/", "afile/", "lnk/"},
                                 {"media/"}));
  const auto alpha = home.extension("alpha");
  home.write(alpha / "state" / "a.json", R"({"a": 1})");
  home.write(alpha / "state" / "sub" / "b.txt", "b");
  home.write(alpha / "state" / "bad:name", "left out");
  home.write(alpha / "state" / "bad\\name", "left out");
  fs::create_symlink(alpha / "config.json", alpha / "state" / "link-to-config");
  home.write(alpha / "config.json", "{}");
  home.write(alpha / "afile", "a file, not a folder");
  home.write(alpha / "real" / "r.txt", "through a link");
  fs::create_directory_symlink(alpha / "real", alpha / "lnk");
  home.write(alpha / "media" / "clip.bin", std::string("\x00\x01\xff", 3));
  // A file item that is a folder, and one that is a FIFO: the extension is left out.
  home.install("beta", manifest("beta", {"folder"}, rt::Json::array(), false));
  fs::create_directories(home.extension("beta") / "folder");
  home.install("gamma", manifest("gamma", {"pipe"}, rt::Json::array(), false));
  ASSERT_EQ(::mkfifo((home.extension("gamma") / "pipe").c_str(), 0600), 0);
  auto unnamed = manifest("unnamed", {"folder"}, rt::Json::array(), false);
  unnamed["name"] = "";
  home.install("unnamed", unnamed);
  fs::create_directories(home.extension("unnamed") / "folder");
  // No backup lists at all.
  auto bare = manifest("bare", rt::Json::array(), rt::Json::array(), false);
  bare.erase("backup");
  home.install("bare", bare);

  Program q(home);
  ASSERT_TRUE(home.wait_starts("alpha", 1)) << q.log();
  auto r = q.export_settings();
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.json();
  ASSERT_TRUE(j["skipped"].is_array()) << r.body;
  std::map<std::string, rt::Json> skipped;
  for (const auto& s : j["skipped"]) {
    skipped[s["id"]] = s;
  }
  EXPECT_EQ(skipped, (std::map<std::string, rt::Json>{
                         {"beta", {{"id", "beta"}, {"name", "Test beta"}, {"reason", "書き出す設定を読めませんでした"}}},
                         {"gamma", {{"id", "gamma"}, {"name", "Test gamma"}, {"reason", "書き出す設定を読めませんでした"}}},
                         {"unnamed", {{"id", "unnamed"}, {"name", ""}, {"reason", "書き出す設定を読めませんでした"}}},
                     }));
  EXPECT_TRUE(q.wait_log("書き出す設定を読めませんでした（" + (home.extension("gamma") / "pipe").string() + "）"))
      << q.log();
  EXPECT_TRUE(q.wait_log("書き出しません: " + (home.extension("alpha") / "state" / "bad:name").string())) << q.log();

  auto entries = entries_of(home.read(home.downloads() / "Quillmar-settings.zip"));
  auto got = by_name(entries);
  const std::string d = "extensions/alpha/data/";
  std::map<std::string, std::string> want_alpha = {
      {d + "state/a.json", R"({"a": 1})"},  {d + "state/sub/b.txt", "b"},
      {d + "config.json", "{}"},            {d + "lnk/r.txt", "through a link"},
      {"extensions/alpha/install/media/clip.bin", std::string("\x00\x01\xff", 3)},
  };
  for (const auto& [name, bytes] : want_alpha) {
    EXPECT_EQ(got.count(name), 1u) << name;
    EXPECT_EQ(got[name], bytes) << name;
  }
  EXPECT_EQ(entries.size(), 1 + want_alpha.size()) << ::testing::PrintToString(names(entries));

  // The first entry is the settings entry; an extension's data entries come
  // before its install entries, and the backup list's order is kept.
  EXPECT_EQ(entries[0].name, "quillmar.json");
  std::vector<std::string> alpha_order;
  for (const auto& e : entries) {
    if (e.name.starts_with("extensions/alpha/")) {
      alpha_order.push_back(e.name.substr(17));
    }
  }
  ASSERT_EQ(alpha_order.size(), 5u);
  EXPECT_TRUE(alpha_order[0].starts_with("data/state/") && alpha_order[1].starts_with("data/state/"));
  EXPECT_EQ(alpha_order[2], "data/config.json");
  EXPECT_EQ(alpha_order[3], "data/lnk/r.txt");
  EXPECT_EQ(alpha_order[4], "install/media/clip.bin");

  auto settings = rt::parse_or_discarded(entries[0].bytes);
  EXPECT_EQ(settings["extensions"], (rt::Json{{"alpha", {{"enabled", true}, {"version", "1.0.5"}}},
                                              {"bare", {{"enabled", false}, {"version", "1.0.4"}}},
                                              {"beta", {{"enabled", false}, {"version", "1.0.4"}}},
                                              {"gamma", {{"enabled", false}, {"version", "1.0.5"}}},
                                              {"unnamed", {{"enabled", false}, {"version", "1.0.7"}}}}));
}

// An extension's files may come to 160 MiB exactly; one byte more leaves it
// out (sparse files).
TEST(ExportRoute, TheLimitOfOneExtension) {
  Home home;
  home.install("exact", manifest("exact", {"big"}, rt::Json::array(), false));
  home.write(home.extension("exact") / "big", "");
  fs::resize_file(home.extension("exact") / "big", 160 * MIB);
  home.install("over", manifest("over", {"big"}, rt::Json::array(), false));
  home.write(home.extension("over") / "big", "");
  fs::resize_file(home.extension("over") / "big", 160 * MIB + 1);
  Program q(home);
  auto r = q.export_settings();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["skipped"],
            (rt::Json{{{"id", "over"}, {"name", "Test over"}, {"reason", "設定が大きすぎるため、書き出せませんでした"}}}));
  auto got = by_name(entries_of(home.read(home.downloads() / "Quillmar-settings.zip")));
  ASSERT_EQ(got.count("extensions/exact/data/big"), 1u);
  EXPECT_EQ(got["extensions/exact/data/big"], std::string(160 * MIB, '\0'));
  EXPECT_EQ(got.size(), 2u);
}

// The switches go into the archive as settings.json has them.
TEST(ExportRoute, SwitchesAsStored) {
  Home home;
  Program q(home);
  ASSERT_EQ(q.post_json("/api/cursor", {{"show", false}}).status, 200);
  ASSERT_EQ(q.post_json("/api/high-fps", {{"on", true}}).status, 200);
  auto r = q.export_settings();
  ASSERT_EQ(r.status, 200) << r.body;
  auto entries = entries_of(home.read(home.downloads() / "Quillmar-settings.zip"));
  auto settings = rt::parse_or_discarded(entries.at(0).bytes);
  EXPECT_EQ(settings["quillmar"], (rt::Json{{"highFps", true}, {"penPressure", true}, {"showCursor", false}}));
}

// A run killed while it writes the archive leaves no name in Downloads: the
// archive has none until it is whole. (The kill comes once the program holds
// a file open in Downloads, so it lands in the write.)
TEST(ExportRoute, KilledWhileWritingLeavesNothingInDownloads) {
  Home home;
  home.install("big", manifest("big", {"noise"}, rt::Json::array(), false));
  std::string noise(48 * MIB, '\0');
  std::ifstream("/dev/urandom", std::ios::binary).read(noise.data(), static_cast<std::streamsize>(noise.size()));
  home.write(home.extension("big") / "noise", noise);
  Program q(home);
  fs::create_directories(home.downloads());
  testsupport::PendingHttp pending(testsupport::HttpPeer{.port = q.port(), .limit = REPLY_WAIT},
                                   testsupport::HttpRequest{.method = "POST", .target = "/api/settings/export",
                                                            .key = q.key()});
  const std::string downloads = home.downloads().string() + "/";
  ASSERT_TRUE(wait_for_open_file(q.pid(), [&](const std::string& p) { return p.starts_with(downloads); }, pending))
      << "the export ended before its file was seen being written";
  ASSERT_EQ(::kill(q.pid(), SIGKILL), 0);
  ASSERT_TRUE(pending.answering(REPLY_WAIT));  // the connection ends with the program
  std::string left;
  for (const auto& e : fs::directory_iterator(home.downloads())) {
    left += e.path().filename().string() + " ";
  }
  EXPECT_EQ(left, "");
}

// A user-dirs.dirs that is no file (a FIFO nobody writes, a link to
// /dev/zero) is passed over: the archive goes to ~/Downloads, and the
// export is neither held nor made to read without end.
TEST(ExportRoute, AUserDirsFileThatIsNoFileIsPassedOver) {
  struct Case {
    const char* name;
    void (*make)(const fs::path&);
  } cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Home home;
    c.make(home.root() / "user-dirs.dirs");  // XDG_CONFIG_HOME is the home
    Program q(home);
    auto r = q.export_settings();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["path"], (home.downloads() / "Quillmar-settings.zip").string());
  }
}

// Whatever the umask, the archive is the user's alone and a Downloads folder
// made for it is like any other of the user's.
TEST(ExportRoute, ModesWhateverTheUmask) {
  Home home;
  const mode_t before = ::umask(0);
  Program q(home);
  ::umask(before);
  auto r = q.export_settings();
  ASSERT_EQ(r.status, 200) << r.body;
  struct stat st {};
  ASSERT_EQ(::stat(home.downloads().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((home.downloads() / "Quillmar-settings.zip").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}
