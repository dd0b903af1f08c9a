// What an import writes into an extension's folders, against the running
// program: beneath each place without following a link, all of one
// extension's files or none, and only the media the extension serves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "program.h"
#include "rt/files.h"

using namespace tp;
using transfer::zip::Entry;

namespace {

const std::string NOT_RESTORED = "設定を取り出せませんでした";
const std::string BROKEN = "ファイルが壊れています";

std::string settings_for(const std::vector<std::string>& ids) {
  rt::Json exts = rt::Json::object();
  for (const auto& id : ids) {
    exts[id] = {{"enabled", false}};
  }
  return rt::Json{{"app", "2.0.0"}, {"extensions", exts}, {"format", "quillmar-settings"}, {"version", 1}}.dump(2);
}

std::string extensions_archive(const std::vector<std::string>& ids, std::vector<Entry> files) {
  files.insert(files.begin(), Entry{"quillmar.json", settings_for(ids)});
  return transfer::zip::write(std::move(files));
}

rt::Json skip(const std::string& id, const std::string& reason) {
  return rt::Json{{"id", id}, {"name", "Test " + id}, {"reason", reason}};
}

// A folder's entries, links not followed.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(e.path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "picture";
const std::string MP3 = "ID3\x04" + std::string(60, 'x');

// The archive's second entry listed twice in its central directory, the
// copy named `name` (as long as the first): two entries, one set of bytes.
std::string overlapping(std::string a, const std::string& name) {
  const auto u16 = [&](std::size_t at) { return std::size_t(std::uint8_t(a[at])) | std::size_t(std::uint8_t(a[at + 1])) << 8; };
  const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  const auto put16 = [&](std::size_t at, std::size_t v) {
    a[at] = char(v & 0xFF);
    a[at + 1] = char(v >> 8);
  };
  const std::size_t end = a.size() - 22;
  const std::size_t central = u32(end + 16);
  std::size_t second = central + 46 + u16(central + 28);
  std::string copy = a.substr(second, 46 + u16(second + 28));
  copy.replace(46, name.size(), name);
  a.insert(end, copy);
  const std::size_t moved = end + copy.size();
  put16(moved + 8, u16(moved + 8) + 1);
  put16(moved + 10, u16(moved + 10) + 1);
  const std::size_t size = u32(moved + 12) + copy.size();
  put16(moved + 12, size & 0xFFFF);
  put16(moved + 14, size >> 16);
  return a;
}

}  // namespace

// A link inside an extension's folder, planted where the archive's paths go,
// is never written through: the import is refused naming each such
// extension, with a warning, and nothing outside changes nor any file of
// the others. A file that is itself a link is replaced, not followed.
TEST(ImportFiles, LinksOnTheWayAreNotFollowed) {
  Home home;
  const auto outside = home.root() / "outside";
  fs::create_directories(outside);
  home.write(outside / "target.txt", "outside");
  struct Case {
    std::string id;
    const char* link;  // beneath the extension's folder, to `outside`
    std::string entry;
  } cases[] = {
      {"sub", "ui/img/sub", "install/ui/img/sub/a.png"},
      {"img", "ui/img", "install/ui/img/a.png"},
      {"state", "state", "data/state/a.json"},
  };
  std::vector<std::string> ids;
  std::vector<Entry> files;
  for (const auto& c : cases) {
    home.install(c.id, manifest(c.id, {"state/"}, {"ui/img/"}, false));
    const auto link = home.extension(c.id) / c.link;
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(outside, link);
    ids.push_back(c.id);
    files.push_back({"extensions/" + c.id + "/" + c.entry, PNG});
  }
  home.install("file", manifest("file", {"state/"}, rt::Json::array(), false));
  fs::create_directories(home.extension("file") / "state");
  fs::create_symlink(outside / "target.txt", home.extension("file") / "state" / "a.json");
  ids.push_back("file");
  files.push_back({"extensions/file/data/state/a.json", "inside"});

  Program q(home);
  auto r = q.import_settings(extensions_archive(ids, files));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (rt::Json{{"error", NOT_RESTORED},
                                {"ok", false},
                                {"skipped", {skip("img", NOT_RESTORED), skip("state", NOT_RESTORED), skip("sub", NOT_RESTORED)}}}))
      << r.body;
  EXPECT_EQ(listing(outside), std::vector<std::string>{"target.txt"});
  EXPECT_EQ(home.read(outside / "target.txt"), "outside");
  EXPECT_TRUE(fs::is_symlink(home.extension("file") / "state" / "a.json"));
  EXPECT_TRUE(q.wait_log(NOT_RESTORED + "（" + (home.extension("sub") / "ui" / "img" / "sub").string()));

  r = q.import_settings(extensions_archive({"file"}, {{"extensions/file/data/state/a.json", "inside"}}));
  EXPECT_EQ(r.json()["applied"], rt::Json({"file"})) << r.body;
  EXPECT_EQ(home.read(outside / "target.txt"), "outside");
  EXPECT_FALSE(fs::is_symlink(home.extension("file") / "state" / "a.json"));
  EXPECT_EQ(home.read(home.extension("file") / "state" / "a.json"), "inside");
}

// One file that cannot be written leaves every file of that extension as it
// was, and no temporary file behind.
TEST(ImportFiles, AnExtensionsFilesAreAllOrNothing) {
  Home home;
  home.install("pad", manifest("pad", {"state/"}, rt::Json::array(), false));
  home.write(home.extension("pad") / "state" / "a.json", "old");
  home.write(home.extension("pad") / "state" / "blocked", "a file where the archive wants a folder");
  Program q(home);
  auto r = q.import_settings(extensions_archive({"pad"}, {{"extensions/pad/data/state/a.json", "new"},
                                               {"extensions/pad/data/state/b.json", "new too"},
                                               {"extensions/pad/data/state/blocked/c.json", "cannot go"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["skipped"], rt::Json::array({skip("pad", NOT_RESTORED)})) << r.body;
  EXPECT_EQ(home.read(home.extension("pad") / "state" / "a.json"), "old");
  EXPECT_EQ(listing(home.extension("pad") / "state"), (std::vector<std::string>{"a.json", "blocked"}));
}

// The install place takes the media the extension serves and nothing else:
// under its page folder only pictures, a picture or a sound only when its
// bytes are one and within its size, and no more than an export carries.
// Any other refuses the archive, the sound media beside them included.
TEST(ImportFiles, OnlyTheMediaTheExtensionServes) {
  Home home;
  auto served = [&](const std::string& id) {
    auto m = manifest(id, {"state/"}, {"ui/img/", "sounds/"}, false);
    m["ui"] = {{"dir", "ui"}};
    home.install(id, m);
  };
  const std::string big(81u << 20, '\0');
  struct Case {
    std::string id;
    std::vector<Entry> files;
    std::string reason;  // "" when applied
  } cases[] = {
      {"ok", {{"install/ui/img/a.png", PNG}, {"install/sounds/a.mp3", MP3}}, ""},
      {"page", {{"install/ui/img/a.png", PNG}, {"install/ui/img/x.html", "<script>fetch('/api/key')</script>"}}, BROKEN},
      {"svg", {{"install/ui/img/x.svg", "<svg onload='alert(1)'/>"}}, BROKEN},
      {"fake-png", {{"install/ui/img/x.png", "<html>not a picture</html>"}}, BROKEN},
      {"fake-mp3", {{"install/sounds/x.mp3", "RIFF....WAVE"}}, BROKEN},
      {"huge-mp3", {{"install/sounds/x.mp3", "ID3\x04" + std::string(20u << 20, 'x')}}, BROKEN},
      {"over-export", {{"data/state/a", big}, {"data/state/b", big}}, BROKEN},
  };
  std::vector<std::string> ids;
  std::vector<Entry> files;
  for (auto& c : cases) {
    served(c.id);
    ids.push_back(c.id);
    for (auto& f : c.files) {
      files.push_back({"extensions/" + c.id + "/" + f.name, f.bytes});
    }
  }
  Program q(home);
  auto r = q.import_settings(extensions_archive(ids, files));
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 400);
  auto reply = r.json();
  EXPECT_EQ(reply["ok"], false) << r.body.substr(0, 400);
  EXPECT_EQ(reply["error"], BROKEN) << r.body.substr(0, 400);
  for (const auto& c : cases) {
    const bool listed =
        std::find(reply["skipped"].begin(), reply["skipped"].end(), skip(c.id, c.reason)) != reply["skipped"].end();
    EXPECT_EQ(listed, !c.reason.empty()) << c.id;
    EXPECT_FALSE(fs::exists(home.extension(c.id) / "ui")) << c.id;
    EXPECT_FALSE(fs::exists(home.extension(c.id) / "sounds")) << c.id;
    EXPECT_FALSE(fs::exists(home.extension(c.id) / "state")) << c.id;
  }
  EXPECT_EQ(reply["skipped"].size(), std::size(cases) - 1);

  r = q.import_settings(
      extensions_archive({"ok"}, {{"extensions/ok/install/ui/img/a.png", PNG}, {"extensions/ok/install/sounds/a.mp3", MP3}}));
  EXPECT_EQ(r.json()["applied"], rt::Json({"ok"})) << r.body;
  EXPECT_EQ(home.read(home.extension("ok") / "ui" / "img" / "a.png"), PNG);
  EXPECT_EQ(home.read(home.extension("ok") / "sounds" / "a.mp3"), MP3);
}

// Entries that share their bytes are refused before anything is inflated:
// the whole archive is broken, nothing changes.
TEST(ImportFiles, OverlappingEntriesAreRefused) {
  Home home;
  home.install("pad", manifest("pad", {"state/"}, rt::Json::array(), false));
  Program q(home);
  const auto fine = extensions_archive({"pad"}, {{"extensions/pad/data/state/a", std::string(1u << 20, 'z')}});
  ASSERT_EQ(q.import_settings(fine).json()["applied"], rt::Json({"pad"}));
  fs::remove_all(home.extension("pad") / "state");
  auto r = q.import_settings(overlapping(fine, "extensions/pad/data/state/b"));
  EXPECT_EQ(r.json(), (rt::Json{{"error", BROKEN}, {"ok", false}})) << r.body;
  EXPECT_FALSE(fs::exists(home.extension("pad") / "state"));
}
