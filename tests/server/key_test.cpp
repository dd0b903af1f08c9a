// The access key: its file, its format, and regeneration through the route.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "support/server_fixture.h"
#include "rt/files.h"
#include "server/auth.h"

namespace servertest {
namespace {

// Exercises the access key from creation to replacement: the look of a fresh key, which file
// contents are kept, where the key lives without a configuration folder, and what the regenerate
// route changes. The first tests call server::auth directly, mostly under a TempHome of their own;
// RegenerateTest adds a running server and sends requests to it. The current key is shared by the
// whole process, so tests load or create one before they rely on it. A well-formed key must match
// the pattern over its whole length, so one stray character is enough to fail.
bool is_key(const std::string& k) { return std::regex_match(k, std::regex("[0-9a-f]{32}")); }

// Keeps just the nine permission bits, since st_mode also carries the file type. A failed stat is
// recorded as a test failure but does not stop the test, so st starts zeroed to give the return
// something defined to read.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// An unreadable file gives a text that can never equal a key, so the comparison fails with a
// readable value.
std::string read(const std::filesystem::path& p) { return rt::read_file(p).value_or("<missing>"); }

TEST(AccessKey, NewKeysAreRandomLowercaseHex) {
  auto a = server::auth::new_key();
  auto b = server::auth::new_key();
  EXPECT_TRUE(is_key(a)) << a;
  EXPECT_NE(a, b);
}

TEST(AccessKey, FirstStartWritesAPrivateFile) {
  TempHome home;
  auto key = server::auth::load_or_create_key();
  EXPECT_TRUE(is_key(key));
  EXPECT_EQ(server::auth::current_key(), key);
  EXPECT_EQ(read(home.config_dir() / "access_key"), key);  // no line end
  EXPECT_EQ(mode_of(home.config_dir()), 0700u);
  EXPECT_EQ(mode_of(home.config_dir() / "access_key"), 0600u);
  // The next start takes the same key.
  server::auth::install_key("");
  // install_key has just replaced the key in memory, so an equal result can only have come from
  // the file.
  EXPECT_EQ(server::auth::load_or_create_key(), key);
}

TEST(AccessKey, FileContentsDecideWhetherTheKeyIsKept) {
  struct Case {
    std::string contents;
    std::optional<std::string> used;  // nothing: a new key replaces the file
  };
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  // Blanks and line ends around the key are dropped and capitals lowered, so the first two rows
  // give the same key. What is left must be exactly 32 hex digits: the row ending in g fails on
  // its last character alone. A UTF-8 byte order mark does not count as a blank and spoils an
  // otherwise good key.
  const std::vector<Case> cases = {
      {upper + "\n", "0123456789abcdef0123456789abcdef"},
      {"  \t" + upper + "\r\n", "0123456789abcdef0123456789abcdef"},
      {upper.substr(1), std::nullopt},   // 31 characters
      {upper + "0", std::nullopt},       // 33 characters
      {"0123456789abcdef0123456789abcdeg", std::nullopt},
      {"", std::nullopt},
      {"\xef\xbb\xbf" + upper, std::nullopt},
  };
  for (const auto& c : cases) {
    TempHome home;
    ASSERT_TRUE(rt::create_private_dirs(home.config_dir()));
    auto file = home.config_dir() / "access_key";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the key is loaded. Binary mode keeps \r\n as written.
    std::ofstream(file, std::ios::binary) << c.contents;
    auto key = server::auth::load_or_create_key();
    if (c.used) {
      EXPECT_EQ(key, *c.used) << c.contents;
      EXPECT_EQ(read(file), c.contents) << "the file is left as it is";
    } else {
      EXPECT_TRUE(is_key(key)) << c.contents;
      EXPECT_EQ(read(file), key) << c.contents;
      EXPECT_EQ(mode_of(file), 0600u);
    }
  }
}

TEST(AccessKey, WithoutConfigurationFolderTheKeyLivesInMemory) {
  TempHome home;
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  auto key = server::auth::load_or_create_key();
  EXPECT_TRUE(is_key(key));
  // Saving with nowhere to save to counts as success, so callers need no special case for a
  // missing folder.
  EXPECT_TRUE(server::auth::save_key(key).ok());
  EXPECT_FALSE(std::filesystem::exists(home.dir() / ".config"));
}

class RegenerateTest : public ::testing::Test {
 protected:
  void SetUp() override { server::auth::load_or_create_key(); }
  Response regenerate(const std::string& key) {
    return fetch(srv.port(), http::verb::post, "/api/key/regenerate?key=" + key);
  }
  // Declared before srv, so it is built first and destroyed last: the server exists only while the
  // temporary home does. Both are built before SetUp loads the key, so no request may be sent
  // earlier than that.
  TempHome home;
  TestServer srv;
};

TEST_F(RegenerateTest, FromThisMachineTheOldKeyStopsAtOnce) {
  const auto old_key = server::auth::current_key();
  // Both are taken before the change: has_changed then shows that a subscriber is told, and before
  // + 1 that one regeneration is exactly one step.
  auto epoch = server::auth::key_epoch().subscribe();
  const auto before = server::auth::key_epoch().borrow();

  Client open(srv.port());  // a connection made before the change
  EXPECT_EQ(open.send(make_request(http::verb::get, "/manifest.webmanifest?key=" + old_key, srv.host())).result(),
            http::status::ok);

  auto r = regenerate(old_key);
  EXPECT_EQ(r.result(), http::status::ok);
  EXPECT_EQ(r.body(), R"({"ok":true})");
  EXPECT_EQ(r[http::field::content_type], "application/json");

  const auto new_key = server::auth::current_key();
  EXPECT_TRUE(is_key(new_key));
  EXPECT_NE(new_key, old_key);
  EXPECT_EQ(read(home.config_dir() / "access_key"), new_key);
  EXPECT_TRUE(epoch.has_changed());
  EXPECT_EQ(server::auth::key_epoch().borrow(), before + 1);

  // The key is checked for each request and not once per connection, so the connection that was
  // let in above is now refused for the same target.
  EXPECT_EQ(open.send(make_request(http::verb::get, "/manifest.webmanifest?key=" + old_key, srv.host())).result(),
            http::status::forbidden);
  EXPECT_EQ(fetch(srv.port(), http::verb::get, "/manifest.webmanifest?key=" + old_key).result(),
            http::status::forbidden);
  EXPECT_EQ(fetch(srv.port(), http::verb::get, "/manifest.webmanifest?key=" + new_key).result(), http::status::ok);
  EXPECT_EQ(regenerate(old_key).result(), http::status::forbidden);
}

TEST_F(RegenerateTest, RefusedFromAnyOtherPeer) {
  const auto key = server::auth::current_key();
  // srv.call lets the test choose the peer address. The key is valid each time, so the refusal
  // rests on the peer alone. The last entry is an IPv4 address in IPv6 form and must not pass for
  // a local one.
  for (const char* peer : {"192.168.1.20", "10.0.0.7", "fe80::2", "::ffff:192.168.1.9"}) {
    auto req = make_request(http::verb::post, "/api/key/regenerate?key=" + key, "192.168.1.2:3000");
    auto r = srv.call(peer, std::move(req));
    EXPECT_EQ(r.result(), http::status::forbidden) << peer;
    EXPECT_EQ(r.body(), "PC 本体からのみ操作できます") << peer;
    EXPECT_EQ(r[http::field::content_type], "text/plain; charset=utf-8");
  }
  EXPECT_EQ(server::auth::current_key(), key);
  // The same request from the loopback peer in process goes through.
  auto ok = srv.call("::1", make_request(http::verb::post, "/api/key/regenerate?key=" + key, "[::1]:3000"));
  EXPECT_EQ(ok.body(), R"({"ok":true})");
}

TEST_F(RegenerateTest, RouteIsMatchedOnTheRawTarget) {
  const auto key = server::auth::current_key();
  // Each spelling would reach the route, or come close, if the path were decoded or tidied before
  // matching. The key is valid, so the 404 comes from the path.
  for (const char* path : {"/api/key%2Fregenerate", "/api/key/regenerate%00", "/api//key/regenerate",
                           "/api/key/regenerate/", "/api/key/./regenerate"}) {
    auto r = fetch(srv.port(), http::verb::post, std::string(path) + "?key=" + key);
    EXPECT_EQ(r.result(), http::status::not_found) << path;
  }
  EXPECT_EQ(server::auth::current_key(), key);
}

TEST_F(RegenerateTest, FailedSaveIsReportedAndTheOldKeyStaysInUse) {
  const auto old_key = server::auth::current_key();
  auto file = home.config_dir() / "access_key";
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);  // a folder where the file should go: the rename fails
  // The failure travels in the body while the status stays 200, so a caller has to look at ok and
  // not at the status.
  auto r = regenerate(old_key);
  EXPECT_EQ(r.result(), http::status::ok);
  auto v = rt::Json::parse(r.body());
  EXPECT_EQ(v["ok"], false);
  EXPECT_TRUE(v["error"].is_string() && !v["error"].get<std::string>().empty()) << r.body();
  // The file still holds the old key for the next start, so the old key stays.
  EXPECT_EQ(server::auth::current_key(), old_key);
  EXPECT_EQ(fetch(srv.port(), http::verb::get, "/manifest.webmanifest?key=" + old_key).result(), http::status::ok);
}

}  // namespace
}  // namespace servertest
