// POST /api/save-download against the running program.
#include <gtest/gtest.h>

#include "program.h"

using namespace tp;

namespace {

std::string save_target(const std::string& encoded_name) { return "/api/save-download?name=" + encoded_name; }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(SaveRoute, NamesAndReplies) {
  Home home;
  Program q(home);
  struct Case {
    const char* query;  // as a page encodes it
    const char* saved;
  } cases[] = {
      {"", "download"},
      {"...", "download (2)"},
      {"..%2F..%2Fetc%2Fpasswd", "_._etc_passwd"},
      {"con.txt", "_con.txt"},
      {"+++report.pdf++", "report.pdf"},
      {"%E3%83%A1%E3%83%A2.txt", "メモ.txt"},
      {"a.txt", "a.txt"},
      {"a.txt", "a (2).txt"},
  };
  for (const auto& c : cases) {
    auto r = q.post(c.query[0] ? save_target(c.query) : "/api/save-download", std::string("bytes of ") + c.query);
    ASSERT_EQ(r.status, 200) << c.query << r.body;
    auto j = r.json();
    EXPECT_EQ(j, (rt::Json{{"name", c.saved}, {"ok", true}, {"path", (home.downloads() / c.saved).string()}}))
        << c.query;
    EXPECT_EQ(home.read(home.downloads() / c.saved), std::string("bytes of ") + c.query);
  }
  // Larger than the server's default body limit.
  std::string big(3 * 1024 * 1024, 'b');
  auto r = q.post(save_target("big.bin"), big);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(home.read(home.downloads() / "big.bin"), big);
  EXPECT_EQ(q.post(save_target("x&name=y"), "x").status, 400);  // "name" twice
}

TEST(SaveRoute, Refusals) {
  Home home;
  Program q(home);
  // Every free name taken.
  home.write(home.downloads() / "x.txt", "0");
  for (int n = 2; n <= 999; ++n) {
    home.write(home.downloads() / ("x (" + std::to_string(n) + ").txt"), "0");
  }
  auto full = q.post(save_target("x.txt"), "new");
  EXPECT_EQ(full.status, 500);
  EXPECT_EQ(full.json(), (rt::Json{{"error", "保存できませんでした"}, {"ok", false}}));
  fs::remove_all(home.downloads());

  // One byte over 256 MiB: refused from the head, before the body is read.
  auto over = announce_body(q.port(), save_target("huge.bin"), q.key(), 256ull * 1024 * 1024 + 1);
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.content_type, "application/json");
  EXPECT_EQ(over.json(), (rt::Json{{"error", "ファイルが大きすぎます（256MB まで）"}, {"ok", false}}));
  EXPECT_TRUE(names_in(home.downloads()).empty());

  // A link where a temporary of an older run would be is never written
  // through (the file has no name of its own until it is whole).
  const auto outside = home.root() / "outside.txt";
  home.write(outside, "keep");
  fs::create_directories(home.downloads());
  fs::create_symlink(outside, home.downloads() / "note.txt.quillmar-tmp");
  auto saved = q.post(save_target("note.txt"), "new");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(home.read(outside), "keep");
  EXPECT_EQ(home.read(home.downloads() / "note.txt"), "new");
  EXPECT_EQ(names_in(home.downloads()), (std::vector<std::string>{"note.txt", "note.txt.quillmar-tmp"}));
}

// With the right key but from another address of this machine (as a phone
// on the network would come): 403, and nothing is written.
TEST(SaveRoute, OnlyFromThisMachine) {
  auto lan = lan_address();
  if (!lan) {
    GTEST_SKIP() << "this machine has no address besides loopback";
  }
  Home home;
  Program q(home);
  auto r = request(*lan, q.port(), "POST", save_target("a.txt"), q.key(), "secret");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json(), (rt::Json{{"error", "PC 本体からのみ操作できます"}, {"ok", false}}));
  EXPECT_FALSE(fs::exists(home.downloads()));
  // The same from another address passes the guard for other routes.
  EXPECT_EQ(request(*lan, q.port(), "GET", "/api/state", q.key()).status, 200);
}

TEST(SaveRoute, NoHomeFolder) {
  Home home;
  Program q(home, {}, {"HOME"});
  auto r = q.post(save_target("a.txt"), "x");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json(), (rt::Json{{"error", "保存先のフォルダが分かりません"}, {"ok", false}}));
}
