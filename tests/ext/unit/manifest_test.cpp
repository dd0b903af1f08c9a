// Manifests and discovery against real folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ext/unit/log_capture.h"
#include "ext/manifest.h"

namespace fs = std::filesystem;
using ext::manifest::Found;

namespace {

// A folder tree of its own, removed with the object. Search folders are siblings below the root,
// so a test can scan several in a chosen order.
class Folder {
 public:
  Folder() {
    char tmpl[] = "/tmp/qm-manifest-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  // A candidate folder with this manifest text (none: no manifest) and an
  // executable at bin/tool.
  fs::path candidate(const fs::path& search, const std::string& name, const std::optional<std::string>& manifest,
                     bool with_tool = true) {
    auto dir = root_ / search / name;
    fs::create_directories(dir / "bin");
    if (manifest) {
      std::ofstream(dir / "manifest.json") << *manifest;
    }
    // The file gets no execute permission, and the scan test still expects "good" to have its
    // program: being there is enough.
    if (with_tool) {
      std::ofstream(dir / "bin" / "tool") << "#!/bin/sh\n";
    }
    return dir;
  }

 private:
  fs::path root_;
};

// Both arguments are pasted in unescaped: id must not need JSON escapes, and more follows a comma,
// so it has to hold at least one field.
std::string manifest(const std::string& id, const std::string& more = R"("exe": {"linux": "bin/tool"})") {
  return R"({"id": ")" + id + R"(", "name": "N", )" + more + "}";
}

}  // namespace

// The first text also carries an unknown "extra", which must not make it fail. The second shows
// the defaults; its "exe" is empty but present, since a manifest without one is refused.
TEST(ManifestReader, FieldsAndDefaults) {
  auto m = ext::manifest::parse(R"({"id":"pad","name":"Pad","names":{"ko":"패드","en":"Pad"},"version":"2",
    "enabledByDefault":true,"exe":{"linux":"bin/pad","macos":"Pad.app","windows":"pad.exe"},
    "ui":{"dir":"ui","settings":"s.html","settingsSize":{"width":640,"height":480.5},"panel":"p.html","panelVideo":true},
    "backup":{"data":["state/"],"install":["conf.json"]},"extra":{"ignored":[1,2]}})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->id, "pad");
  EXPECT_EQ(m->names, (std::map<std::string, std::string>{{"en", "Pad"}, {"ko", "패드"}}));
  EXPECT_EQ(m->version, "2");
  EXPECT_TRUE(m->enabled_by_default);
  EXPECT_EQ(m->exe.linux_exe, "bin/pad");
  ASSERT_TRUE(m->ui);
  EXPECT_EQ(m->ui->settings_size->height, 480.5);
  EXPECT_TRUE(m->ui->panel_video);
  EXPECT_EQ(m->backup.data, std::vector<std::string>{"state/"});

  auto bare = ext::manifest::parse(R"({"id":"x","name":"X","exe":{},"ui":null})");
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_FALSE(bare->exe.linux_exe);
  EXPECT_FALSE(bare->ui) << "a null ui is no ui";
  EXPECT_EQ(bare->version, "");
  EXPECT_FALSE(bare->enabled_by_default);
  EXPECT_TRUE(bare->names.empty());
}

TEST(ManifestReader, ReaderMessagesNameTheFaultAndWhere) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"x","name":"X"})", "missing field `exe` at line 1 column 21"},
      {"{\"id\":\"x\",\n\"name\":\"X\",\"name\":\"Y\",\"exe\":{}}", "duplicate field `name` at line 2 column 17"},
      {R"({"id":"x","name":"X","exe":{"linux":5}})", "invalid type: integer `5`, expected a string at line 1 column 39"},
      {R"({"id":"x","name":"X","exe":[]})", "invalid type: sequence, expected struct ExePaths at line 1 column 30"},
      {R"({"id":"x","name":"X","exe":{},"ui":{"panel":"p"}})", "missing field `dir` at line 1 column 49"},
      {R"({"id":"x","name":"X","exe":{},"ui":{"dir":"u","dir":"v"}})", "duplicate field `dir` at line 1 column 51"},
      {R"({"id":"x","name":"X","exe":{},"ui":{"dir":"u","settingsSize":{"width":1}}})",
       "missing field `height` at line 1 column 74"},
      {R"({"id":"x","name":"X","exe":{},"backup":{"data":"state"}})",
       "invalid type: string \"state\", expected a sequence at line 1 column 56"},
      {R"({"id":"x","name":"X","exe":{},"enabledByDefault":null})",
       "invalid type: null, expected a boolean at line 1 column 54"},
      {R"([1])", "invalid type: sequence, expected struct Manifest at line 1 column 3"},
      {R"({"id":"x","name":"X","exe":{}} x)", "syntax error while parsing value - invalid literal; last read: '\"exe\":{}} x'; expected end of input at line 1 column 32"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    auto m = ext::manifest::parse(text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, want);
  }
}

TEST(ManifestInside, OnlyOrdinaryRelativeNamesPass) {
  // The rule goes by parts, not by where the path ends up: "a/../b" stays inside and is still
  // refused. A "." passes between other parts but not at the start. The string with a NUL is built
  // with its length, as a plain literal would end at that byte.
  const std::pair<std::string, bool> cases[] = {
      {"bin/tool", true}, {"ui/", true},       {"a/./b", true},  {"a//b", true},   {"./x", false},
      {"a/../b", false},  {"/bin/sh", false},  {"", false},      {"..", false},    {".", false},
      {"a/..", false},    {std::string("x\0y", 3), false},     {"...", true},    {".hidden", true},
  };
  for (const auto& [rel, ok] : cases) {
    SCOPED_TRACE(rel);
    // Nothing is created under "/base", so the answer has to come from the text alone.
    auto r = ext::manifest::inside("/base", rel);
    EXPECT_EQ(r.ok(), ok);
    if (ok) {
      // An accepted name is appended as written: "a//b" gives "/base/a//b", not a tidied path.
      EXPECT_EQ(r->string(), "/base/" + rel);
    }
  }
  EXPECT_EQ(ext::manifest::inside("/b", "../tool").error().message, "フォルダの中の相対パスにしてください: \"../tool\"");
  // Five bytes: a letter, a quote, a backslash, a newline and a NUL. The last four are escaped,
  // which keeps the message on one line.
  EXPECT_EQ(ext::manifest::inside("/b", std::string("a\"\\\n\0", 5)).error().message,
            "フォルダの中の相対パスにしてください: \"a\\\"\\\\\\n\\0\"");
}

// Every rejection logs exactly one warning with its reason; the others load.
TEST(Scan, RejectedFoldersAreLoggedOnceAndSkipped) {
  Folder f;
  auto first = f.root() / "first";
  auto second = f.root() / "second";
  const std::string tool = R"("exe": {"linux": "bin/tool"})";
  struct Case {
    std::string name;
    std::optional<std::string> manifest;
    std::string warning;  // empty: accepted
  };
  // The name is the folder's, and the ID must match it: "pad" holds "pad2" and is refused. "long"
  // and "empty" differ from their folders too, but the ID's form is judged first. Trailing slashes
  // of backup paths go before the check: "conf//" loads, while "/" shrinks to nothing and its
  // warning quotes an empty path.
  const Case cases[] = {
      {"good", manifest("good"), ""},
      {"My-Ext", manifest("My-Ext"), "ID は英小文字・数字・- だけにしてください: \"My-Ext\""},
      {"long", manifest(std::string(65, 'a')), "ID は英小文字・数字・- だけにしてください: \"" + std::string(65, 'a') + "\""},
      {"empty", manifest(""), "ID は英小文字・数字・- だけにしてください: \"\""},
      {"pad", manifest("pad2"), "フォルダ名と ID（pad2）が違います"},
      {"noexe", R"({"id":"noexe","name":"N"})", "missing field `exe` at line 1 column 25"},
      {"up", manifest("up", R"("exe": {"linux": "../tool"})"), "フォルダの中の相対パスにしてください: \"../tool\""},
      {"abs", manifest("abs", R"("exe": {"linux": "/usr/bin/tool"})"), "フォルダの中の相対パスにしてください: \"/usr/bin/tool\""},
      {"secret", manifest("secret", tool + R"(, "ui": {"dir": "ui", "settings": "../secret.html"})"),
       "フォルダの中の相対パスにしてください: \"../secret.html\""},
      {"panelup", manifest("panelup", tool + R"(, "ui": {"dir": "ui", "panel": "/p.html"})"),
       "フォルダの中の相対パスにしてください: \"/p.html\""},
      {"state", manifest("state", tool + R"(, "backup": {"data": ["state/"], "install": ["conf//"]})"), ""},
      {"root", manifest("root", tool + R"(, "backup": {"install": ["/"]})"), "フォルダの中の相対パスにしてください: \"\""},
      {"twice", R"({"id":"twice","name":"A","name":"B","exe":{}})", "duplicate field `name` at line 1 column 31"},
      {"broken", "{", "syntax error while parsing object key - unexpected end of input; expected string literal at line 1 column 1"},
      {"nomanifest", std::nullopt, "No such file or directory (os error 2)"},
      {"unavailable", manifest("unavailable", R"("exe": {})"), ""},
      {"missing", manifest("missing", R"("exe": {"linux": "bin/none"})"), ""},
  };
  for (const auto& c : cases) {
    f.candidate("first", c.name, c.manifest);
  }
  // Not folders, or not there: no message at all.
  std::ofstream(first / "a-file.json") << "{}";
  fs::create_symlink(first / "nowhere", first / "dangling");
  // The same id in the second folder: the first wins. A folder there named
  // after an extension already found, without a manifest, is its data folder.
  f.candidate("second", "good", manifest("good"));
  // The same lack of a manifest draws a warning for "nomanifest", which has no namesake found
  // earlier.
  f.candidate("second", "state", std::nullopt, false);
  // A link to an extension folder is followed.
  auto elsewhere = f.candidate("elsewhere", "linked", manifest("linked"));
  fs::create_directory_symlink(elsewhere, second / "linked");

  // The capture is shared by the whole test program, so only the text added from here on is looked
  // at.
  auto before = ext_test::logs().text().size();
  auto found = ext::manifest::scan({first, f.root() / "not-there", second});
  auto log = ext_test::logs().text().substr(before);

  std::map<std::string, const Found*> by_id;
  for (const auto& x : found) {
    // Checked before the entry is stored, because a second find would replace the first in the map
    // unnoticed.
    EXPECT_EQ(by_id.count(x.manifest.id), 0u) << x.manifest.id;
    by_id[x.manifest.id] = &x;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = first / c.name;
    if (c.warning.empty()) {
      // ASSERT, because by_id[] of an absent id would insert a null pointer and the next line
      // would follow it.
      ASSERT_EQ(by_id.count(c.name), 1u) << log;
      EXPECT_EQ(by_id[c.name]->folder, folder);
      continue;
    }
    const std::string line = "拡張機能を読み込めません（" + folder.string() + "）: ";
    auto at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    auto end = log.find('\n', at);
    // The reason runs from the end of the prefix to the newline, so it is compared whole and extra
    // text fails too.
    EXPECT_EQ(log.substr(at + line.size(), end - at - line.size()), c.warning);
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged twice";
  }
  // These are good, state, unavailable and missing from the first folder, and linked from the
  // second.
  EXPECT_EQ(by_id.size(), 5u);
  EXPECT_EQ(by_id["good"]->exe, first / "good" / "bin" / "tool");
  EXPECT_FALSE(by_id["good"]->exe_missing);
  // An empty "exe" leaves no path at all; a path whose file is absent is told apart by
  // exe_missing.
  EXPECT_FALSE(by_id["unavailable"]->exe);
  EXPECT_TRUE(by_id["missing"]->exe_missing);
  // The link's own path is kept, not the folder it points to.
  EXPECT_EQ(by_id["linked"]->folder, second / "linked");
  const std::string duplicate = "拡張機能 good は先に見つけたものを使います（" + (second / "good").string() + "）";
  EXPECT_NE(log.find(duplicate), std::string::npos) << log;
  EXPECT_EQ(log.find((second / "state").string()), std::string::npos) << "a data folder gets no warning\n" << log;
  EXPECT_EQ(log.find("a-file"), std::string::npos);
  EXPECT_EQ(log.find("dangling"), std::string::npos);
  EXPECT_EQ(log.find("not-there"), std::string::npos);
}
