// Export on one configuration, import onto another, export again: the same
// archive contents and the same files, with the extensions restarted on
// their new files.
#include <gtest/gtest.h>

#include <map>

#include "program.h"

using namespace tp;

namespace {

// The same extensions on both sides; their files differ.
void install(const Home& home, const std::string& side, bool quiet_enabled) {
  home.install("echo", manifest("echo", {"state/", "config.json"}, {"media/"}));
  home.install("quiet", manifest("quiet", {"notes.txt"}, rt::Json::array(), quiet_enabled));
  const auto echo = home.extension("echo");
  home.write(echo / "state" / "a.json", "from " + side);
  home.write(echo / "state" / "sub" / "b.txt", side + " b");
  home.write(echo / "config.json", "{\"side\": \"" + side + "\"}");
  home.write(echo / "media" / "clip.bin", side + std::string("\x00\xff", 2));
  home.write(home.extension("quiet") / "notes.txt", "notes of " + side);
}

}  // namespace

TEST(RoundTrip, ExportImportExport) {
  Home a;
  install(a, "A", false);
  std::string first;
  {
    Program qa(a);
    ASSERT_TRUE(a.wait_starts("echo", 1)) << qa.log();
    ASSERT_EQ(qa.post_json("/api/cursor", {{"show", false}}).status, 200);
    auto r = qa.export_settings();
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.json()["skipped"], rt::Json::array());
    first = a.read(r.json()["path"].get<std::string>());
  }

  Home b;
  install(b, "B", true);
  Program qb(b);
  ASSERT_TRUE(b.wait_starts("echo", 1) && b.wait_starts("quiet", 1)) << qb.log();
  Phone phone(qb.port(), qb.key());
  auto r = qb.import_settings(first);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (rt::Json{{"applied", {"echo", "quiet"}}, {"ok", true}, {"skipped", rt::Json::array()}}));
  auto changed = phone.next_reload();
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (rt::Json{{"reload", {"echo", "quiet"}}, {"type", "ext-changed"}}));

  // The running extension was started again and its new process read the
  // imported file; the one switched off stays off.
  ASSERT_TRUE(b.wait_starts("echo", 2)) << qb.log();
  EXPECT_EQ(b.starts("echo")[1].substr(b.starts("echo")[1].find(' ') + 1), "from A");
  EXPECT_EQ(b.starts("quiet").size(), 1u);
  for (const char* rel : {"echo/state/a.json", "echo/state/sub/b.txt", "echo/config.json", "echo/media/clip.bin",
                          "quiet/notes.txt"}) {
    EXPECT_EQ(b.read(b.config() / "extensions" / rel), a.read(a.config() / "extensions" / rel)) << rel;
  }
  EXPECT_EQ(qb.get("/api/state").json()["showCursor"], false);

  auto again = qb.export_settings();
  ASSERT_EQ(again.status, 200) << again.body;
  auto second = b.read(again.json()["path"].get<std::string>());
  auto x = entries_of(first);
  auto y = entries_of(second);
  EXPECT_EQ(by_name(x), by_name(y));
  EXPECT_EQ(x.size(), 6u);
  EXPECT_EQ(x.at(0), y.at(0));  // the settings entry, byte for byte
}
