// The pages, the manifest, the fonts and icons, and the phone's address.

#include <gtest/gtest.h>

#include <thread>

#include "support/server_fixture.h"
#include "lang/lang.h"
#include "public/pages.h"
#include "server/auth.h"
#include "server/handlers.h"
#include "settings/settings.h"

namespace servertest {
namespace {

using namespace std::chrono_literals;

// Checks what the server sends for its pages, manifest, fonts and icons, and which phone address
// it remembers. The fixture gives each test a temporary home, a server and a loaded key; get()
// opens a new connection per request and lets a test choose the Host header, from which the
// phone's address is taken. Page bodies are checked against their templates by counting
// placeholders, so a change to a page's wording does not break the tests. MobileAddress needs no
// server and calls the host parser directly.
class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override { server::auth::load_or_create_key(); }
  std::string key() const { return server::auth::current_key(); }
  Response get(const std::string& target, const std::string& host = {}) {
    Client c(srv.port());
    return c.send(make_request(http::verb::get, target, host.empty() ? srv.host() : host));
  }
  TempHome home;
  TestServer srv;
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

TEST_F(PagesTest, DesktopPageHasKeyLanguageAndPlatform) {
  // The request carries no key, yet the page comes back with the key filled in.
  auto r = get("/");
  EXPECT_EQ(r.result(), http::status::ok);
  EXPECT_EQ(r[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(r.count(http::field::cache_control), 0u);
  EXPECT_EQ(r.body().find("%%QUILLMAR_"), std::string::npos);
  std::string page(pages::desktop_page());
  EXPECT_EQ(count(r.body(), key()), count(page, "%%QUILLMAR_KEY%%"));
  EXPECT_GT(count(r.body(), key()), 0u);
  // The key is in the address: nothing the page loads or links to is told it.
  EXPECT_EQ(r["referrer-policy"], "no-referrer");
  // Each placeholder is swapped for a value of another length: the key adds 32 - 16 = 16
  // characters, the language takes away 15 and the system name 10. A template with one of each
  // would shrink by 9. The counts are unsigned, so the negative products wrap around, and the sum
  // wraps back to the right size.
  EXPECT_EQ(r.body().size(), page.size() + count(page, "%%QUILLMAR_KEY%%") * (32 - 16) +
                                 count(page, "%%QUILLMAR_LANG%%") * (2 - 17) + count(page, "%%QUILLMAR_OS%%") * (5 - 15));
}

TEST_F(PagesTest, PhonePageAllowsFullscreen) {
  auto r = get("/mobile?key=" + key());
  EXPECT_EQ(r.result(), http::status::ok);
  EXPECT_EQ(r[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(r["permissions-policy"], "fullscreen=*");
  EXPECT_EQ(r["referrer-policy"], "no-referrer");
  EXPECT_EQ(r.body().find("%%QUILLMAR_"), std::string::npos);
  EXPECT_EQ(count(r.body(), key()), count(std::string(pages::phone_page()), "%%QUILLMAR_KEY%%"));
}

TEST_F(PagesTest, ManifestIsOneSortedLineWithTheKey) {
  auto r = get("/manifest.webmanifest?key=" + key());
  EXPECT_EQ(r[http::field::content_type], "application/manifest+json");
  EXPECT_EQ(r[http::field::cache_control], "no-cache");
  const auto k = key();
  // The whole body is compared, so a moved member, an added space or a key missing from an icon
  // address or start_url shows up.
  EXPECT_EQ(r.body(), R"({"background_color":"#000000","display":"fullscreen","icons":[{"sizes":"192x192","src":"/icon/192.png?key=)" + k +
                          R"(","type":"image/png"},{"sizes":"512x512","src":"/icon/512.png?key=)" + k +
                          R"(","type":"image/png"}],"name":"Quillmar","scope":"/","short_name":"Quillmar","start_url":"/mobile?key=)" + k +
                          R"(","theme_color":"#000000"})");
}

TEST_F(PagesTest, PagesCarryTheNewKeyAfterRegeneration) {
  const auto old_key = key();
  // Must succeed before going on: with the key unchanged, the old and the new key would be the
  // same text and the searches below would contradict each other.
  ASSERT_EQ(fetch(srv.port(), http::verb::post, "/api/key/regenerate?key=" + old_key).body(), R"({"ok":true})");
  EXPECT_EQ(get("/").body().find(old_key), std::string::npos);
  EXPECT_NE(get("/").body().find(key()), std::string::npos);
  EXPECT_NE(get("/manifest.webmanifest?key=" + key()).body().find("start_url\":\"/mobile?key=" + key()), std::string::npos);
}

TEST_F(PagesTest, FontsAndIconsByExactName) {
  struct Case {
    std::string path;
    bool found;
    std::string type;
  };
  // The refused names are near misses: a wrong extension, capitals, an encoded step out of the
  // folder, and a file that is not an icon. Their type stays blank because it is compared for
  // found entries only.
  const std::vector<Case> cases = {
      {"/font/plex-sans-400.woff2", true, "font/woff2"},  {"/font/plex-mono-500.woff2", true, "font/woff2"},
      {"/icon/180.png", true, "image/png"},              {"/icon/512.png", true, "image/png"},
      {"/font/plex-sans-400.woff", false, ""},           {"/icon/180.PNG", false, ""},
      {"/font/..%2Fpages.h", false, ""},                 {"/icon/OFL.txt", false, ""},
  };
  for (const auto& c : cases) {
    auto r = get(c.path + "?key=" + key());
    if (c.found) {
      EXPECT_EQ(r.result(), http::status::ok) << c.path;
      EXPECT_EQ(r[http::field::content_type], c.type) << c.path;
      EXPECT_EQ(r[http::field::cache_control], "max-age=86400") << c.path;
      EXPECT_FALSE(r.body().empty());
    } else {
      EXPECT_EQ(r.result(), http::status::not_found) << c.path;
      EXPECT_EQ(r.body(), "not found") << c.path;
    }
  }
  auto png = get("/icon/192.png?key=" + key()).body();
  // A PNG file begins with a byte that is not a letter, so the name is looked for from the second
  // byte on.
  EXPECT_EQ(png.substr(1, 3), "PNG");
}

TEST(MobileAddress, OnlyDottedIpv4OutsideLoopback) {
  struct Case {
    std::string host;
    std::optional<std::string> stored;
  };
  const std::vector<Case> cases = {
      {"192.168.1.20:3000", "192.168.1.20"}, {"10.0.0.1", "10.0.0.1"},  {"127.0.0.1:3000", std::nullopt},
      {"localhost:3000", std::nullopt},      {"[fe80::1]:3000", std::nullopt}, {"192.168.001.020", std::nullopt},
      {"192.168.1.20:3000:1", std::nullopt}, {"", std::nullopt},        {"192.168.1.2\x01", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::mobile_address_from_host(c.host), c.stored) << c.host;
  }
}

TEST_F(PagesTest, PhoneAddressIsRemembered) {
  auto r = get("/mobile?key=" + key(), "192.168.1.20:3000");
  EXPECT_EQ(r.result(), http::status::ok);
  // The address is stored off the request's path: wait for it.
  std::optional<std::string> stored;
  // Looks every 10 ms for up to 5 s and leaves as soon as the address is there. The settings may
  // not be readable yet, hence the test of s first. On a timeout stored stays empty and the
  // comparison below fails instead of hanging.
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    auto s = settings::Settings::read();
    if (s && s->last_mobile_ip) {
      stored = s->last_mobile_ip;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(stored, "192.168.1.20");
  // Loopback and names store nothing; the page is served all the same.
  EXPECT_EQ(get("/mobile?key=" + key(), "localhost:3000").result(), http::status::ok);
  EXPECT_EQ(get("/mobile?key=" + key()).result(), http::status::ok);
}

}  // namespace
}  // namespace servertest
