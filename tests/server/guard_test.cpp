// The guard in front of every route, against a running server (and through
// the in-process entry point for peers that are not this machine).

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>

#include "support/server_fixture.h"
#include "server/auth.h"

namespace servertest {
namespace {

// Sends requests that break one rule at a time, by Host, connection key, peer address or Origin,
// and checks that the guard refuses them with 403 and the right words. Tests that only need a
// loopback peer go through get() and a real socket; srv.call() names the peer itself, and screen()
// asks the route table for its verdict without sending anything. Admission is read from the
// status, so a 404 or 405 also proves that a request got past the guard. The key is loaded before
// each fixture test and read back through key(), so no test depends on a fixed value. The last
// test compares keys directly, with no server.
constexpr std::string_view EN_HOST = "Invalid Host header";
// Holds no character that HTML would escape, so the same string can be compared with a plain-text
// body and searched for inside the HTML refusal page.
constexpr std::string_view EN_KEY = "The connection key is wrong. Scan the QR code shown in Quillmar on your PC again";
constexpr std::string_view EN_DESKTOP = "This page can only be opened on the PC itself";

// Members are built in order and destroyed in reverse, so home exists before srv starts and
// outlives it. SetUp runs after both are built, so the key is loaded or created with the temporary
// home already in place.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override { server::auth::load_or_create_key(); }
  std::string key() const { return server::auth::current_key(); }
  // GET on the manifest route: 200 when admitted.
  Response get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // A call without a Host header is still admitted, so fetch supplies an acceptable one itself;
    // a Host passed in headers takes its place.
    return fetch(srv.port(), http::verb::get, target, std::move(headers));
  }
  TempHome home;
  TestServer srv;
};

// The right key goes with each request, so the Host value alone decides. IP literals pass without
// being this machine's address, and the port need not be the server's: both 3000 and 80 are
// admitted.
TEST_F(GuardTest, HostHeaderValues) {
  struct Case {
    std::string host;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"localhost", true},
      {"LOCALHOST:3000", true},
      {"127.0.0.1:3000", true},
      {"192.168.1.20", true},
      {"192.168.1.20:3000", true},
      {"[::1]:3000", true},
      {"[::1]", true},
      {"[fe80::1]:3000", true},
      {"[::ffff:192.168.1.2]:80", true},
      {"example.com:3000", false},
      {"localhost.example.com", false},
      {"fe80::1", false},               // a bare IPv6 literal loses its last group to the port split
      {"192.168.001.020:3000", false},  // leading zeros
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"[fe80::1%eth0]:3000", false},  // zone id
      {"[::1", false},
      {"", false},
      // The port is digits and nothing else.
      {"127.0.0.1:3000.evil.example", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:3o00", false},
      {"127.0.0.1:123456", false},
      {"[::1]:3000.evil.example", false},
      {"[::1]x", false},
      {"localhost:80:80", false},
  };
  for (const auto& c : cases) {
    auto r = get("/manifest.webmanifest?key=" + key(), {{"Host", c.host}});
    if (c.admitted) {
      EXPECT_EQ(r.result(), http::status::ok) << c.host;
    } else {
      EXPECT_EQ(r.result(), http::status::forbidden) << c.host;
      EXPECT_EQ(r.body(), EN_HOST) << c.host;
      EXPECT_EQ(r[http::field::content_type], "text/plain; charset=utf-8");
    }
  }
}

// This computer's own name (as a phone's browser may know it, from DNS or
// multicast DNS) is this computer; every other name stays refused.
TEST_F(GuardTest, ThisComputersOwnNameIsAcceptedAsItsAddressIs) {
  // Zero-filled, and gethostname is told of one byte less, so the name stays terminated even if it
  // is cut short.
  std::array<char, 256> buf{};
  ASSERT_EQ(::gethostname(buf.data(), buf.size() - 1), 0);
  const std::string name = buf.data();
  ASSERT_FALSE(name.empty());
  // Without a dot, find gives npos and substr keeps the whole name: "desk.home.lan" gives "desk",
  // and "desk" stays "desk".
  const std::string label = name.substr(0, name.find('.'));
  std::string upper = label;
  for (char& ch : upper) {
    // toupper is undefined for negative values other than EOF, which a plain char may hold, hence
    // the cast to unsigned char first.
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  // The name must match whole, in either case. For a machine called "desk", "desk.local" and
  // "DESK.LOCAL:3000" pass, while "xdesk.local" and "desk.local.evil.example" fail.
  const std::vector<std::pair<std::string, bool>> cases = {
      {name, true},
      {name + ":3000", true},
      {label + ".local", true},
      {upper + ".LOCAL:3000", true},
      {"x" + label + ".local", false},
      {label + ".local.evil.example", false},
      {"other-" + label, false},
      {name + ":3000.evil.example", false},
  };
  for (const auto& [host, admitted] : cases) {
    auto r = get("/manifest.webmanifest?key=" + key(), {{"Host", host}});
    EXPECT_EQ(r.result(), admitted ? http::status::ok : http::status::forbidden) << host;
  }
}

// A phone's browser opening a page gets a page it can read that says what to
// do; scripts and other clients keep the short plain-text reason.
TEST_F(GuardTest, ABrowserOpeningAPageIsToldToScanTheCodeAgain) {
  const std::string html = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  struct Case {
    std::string name;
    std::string target;
    std::string host;
    std::string accept;
    std::string language;
    std::string content_type;
    std::string text;
  };
  const std::string ko_key = "연결 키가 다릅니다. PC의 Quillmar에 표시된 QR 코드를 다시 스캔해 주세요";
  // In the "foreign name" case the key is right and only the Host is wrong, yet the browser is
  // still told to scan the code again. A script making the same mistake gets the Host text
  // instead.
  const std::vector<Case> cases = {
      {"wrong key", "/mobile?key=wrong", "192.168.1.2:3000", html, "en-US", "text/html; charset=utf-8",
       std::string(EN_KEY)},
      {"no key, Korean", "/mobile", "192.168.1.2:3000", html, "ko-KR,ko;q=0.9", "text/html; charset=utf-8", ko_key},
      {"foreign name", "/mobile?key=" + key(), "evil.example:3000", html, "ja",
       "text/html; charset=utf-8",
       "接続キーが違います。PC の Quillmar に表示されている QR コードを読み取り直してください"},
      {"a script's call", "/api/state?key=wrong", "192.168.1.2:3000", "*/*", "en", "text/plain; charset=utf-8",
       std::string(EN_KEY)},
      {"a script, foreign name", "/api/state?key=" + key(), "evil.example", "application/json", "en",
       "text/plain; charset=utf-8", std::string(EN_HOST)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get(c.target, {{"Host", c.host}, {"Accept", c.accept}, {"Accept-Language", c.language}});
    EXPECT_EQ(r.result(), http::status::forbidden);
    EXPECT_EQ(r[http::field::content_type], c.content_type);
    // Plain replies are compared whole. The HTML page is only searched for the parts that matter,
    // so its other markup can change without breaking this test.
    if (c.content_type.starts_with("text/plain")) {
      EXPECT_EQ(r.body(), c.text);
      continue;
    }
    EXPECT_NE(r.body().find(R"(<meta name="viewport" content="width=device-width, initial-scale=1">)"),
              std::string::npos);
    EXPECT_NE(r.body().find("<p id=\"refusal\">" + c.text + "</p>"), std::string::npos) << r.body();
    // The address of the refused page can carry a key in its query; this policy keeps the browser
    // from passing that address on in a Referer header.
    EXPECT_EQ(r["referrer-policy"], "no-referrer");
  }
  // The desktop refusal needs a peer elsewhere: get() connects from this machine, where "/" is
  // admitted.
  auto req = make_request(http::verb::get, "/", "192.168.1.2:3000");
  req.set(http::field::accept, html);
  auto desktop = srv.call("192.168.1.20", req);
  EXPECT_EQ(desktop.result(), http::status::forbidden);
  EXPECT_NE(desktop.body().find(std::string(EN_DESKTOP) + "</p>"), std::string::npos);
}

// "/ws" takes a browser's connection only from a page of this server: a page
// of another site (sent by the phone's own browser, with the key it learnt
// somehow) is refused before the upgrade. Programs send no Origin.
TEST_F(GuardTest, WebSocketOnlyFromThisServersOwnPages) {
  const std::string host = "192.168.1.2:3000";
  struct Case {
    std::optional<std::string> origin;
    bool admitted;
  } cases[] = {
      {std::nullopt, true},
      {"http://192.168.1.2:3000", true},
      {"HTTP://192.168.1.2:3000", true},
      {"http://192.168.1.2:3001", false},
      {"http://evil.example", false},
      {"null", false},
      {"http://192.168.1.2:3000.evil.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("none"));
    auto head = make_request(http::verb::get, "/ws?key=" + key(), host);
    if (c.origin) {
      head.set(http::field::origin, *c.origin);
    }
    auto found = srv.table().find(http::verb::get, "/ws");
    // screen returns the refusal, or nothing when the request may go on, so the check needs no
    // WebSocket handshake. Host and key are right in each case, which leaves Origin to decide.
    auto refusal = srv.table().screen(server::Peer(boost::asio::ip::make_address("192.168.1.20"), 5000), head, found);
    EXPECT_EQ(!refusal, c.admitted);
    if (refusal) {
      EXPECT_EQ(refusal->result(), http::status::forbidden);
    }
  }
}

TEST_F(GuardTest, MissingHostIsRefusedEvenWithTheKey) {
  Client c(srv.port());
  auto req = make_request(http::verb::get, "/manifest.webmanifest?key=" + key(), "");
  // HTTP/1.1 requires a Host header and HTTP/1.0 does not, so this request is valid without one
  // and the guard still refuses it.
  req.version(10);
  auto r = c.send(req);
  EXPECT_EQ(r.result(), http::status::forbidden);
  EXPECT_EQ(r.body(), EN_HOST);
}

TEST_F(GuardTest, KeySourcesAndPrecedence) {
  const std::string k = key();
  // A key made of digits alone has no upper-case form of its own, so the last case works out its
  // expected status by comparing upper with k.
  std::string upper = k;
  for (char& ch : upper) {
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  // Spells the first character as a percent escape: a key starting with "a" would start with
  // "%61". The refusal shows that the query value is compared as it was sent, without decoding.
  std::string percent_first = "%" + fmt::format("{:02X}", static_cast<unsigned char>(k[0])) + k.substr(1);
  struct Case {
    std::string name;
    std::string target;
    // nullopt sends no header, while an empty string sends an empty one. The difference matters
    // because a header that is present decides alone, even when empty.
    std::optional<std::string> header;
    http::status expect;
  };
  // Without the header, the first "key=" piece decides and later ones are ignored. A bare "key"
  // with no equals sign is passed over, so "?key&key=K" is admitted with the right K.
  const std::vector<Case> cases = {
      {"query", "/manifest.webmanifest?key=" + k, std::nullopt, http::status::ok},
      {"no key", "/manifest.webmanifest", std::nullopt, http::status::forbidden},
      {"wrong query", "/manifest.webmanifest?key=wrong", std::nullopt, http::status::forbidden},
      {"header wins over a wrong query", "/manifest.webmanifest?key=wrong", k, http::status::ok},
      {"empty header counts", "/manifest.webmanifest?key=" + k, "", http::status::forbidden},
      {"wrong header over right query", "/manifest.webmanifest?key=" + k, "nope", http::status::forbidden},
      {"first of two keys", "/manifest.webmanifest?key=" + k + "&key=wrong", std::nullopt, http::status::ok},
      {"first of two keys is wrong", "/manifest.webmanifest?key=wrong&key=" + k, std::nullopt,
       http::status::forbidden},
      {"bare name only", "/manifest.webmanifest?key", std::nullopt, http::status::forbidden},
      {"bare name skipped", "/manifest.webmanifest?key&key=" + k, std::nullopt, http::status::ok},
      {"other pieces first", "/manifest.webmanifest?a=1&key=" + k, std::nullopt, http::status::ok},
      {"percent-encoded key", "/manifest.webmanifest?key=" + percent_first, std::nullopt, http::status::forbidden},
      {"key with a suffix", "/manifest.webmanifest?key=" + k + "0", std::nullopt, http::status::forbidden},
      {"upper-case key", "/manifest.webmanifest?key=" + upper, std::nullopt,
       upper == k ? http::status::ok : http::status::forbidden},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.header) {
      headers.emplace_back("X-Quillmar-Key", *c.header);
    }
    auto r = get(c.target, headers);
    EXPECT_EQ(r.result(), c.expect) << c.name;
    if (c.expect == http::status::forbidden) {
      EXPECT_EQ(r.body(), EN_KEY) << c.name;
    }
  }
}

// Here the key is the path segment right after /ext-ui/, whether or not more follows it. An empty
// segment counts as a wrong key.
TEST_F(GuardTest, ExtUiPathCarriesTheKey) {
  // No extension is loaded here: passing the guard shows as 404.
  EXPECT_EQ(get("/ext-ui/" + key() + "/pad/index.html").result(), http::status::not_found);
  EXPECT_EQ(get("/ext-ui/" + key()).result(), http::status::not_found);
  auto empty = get("/ext-ui/");
  EXPECT_EQ(empty.result(), http::status::forbidden);
  EXPECT_EQ(empty.body(), EN_KEY);
  EXPECT_EQ(get("/ext-ui/wrong/pad/").result(), http::status::forbidden);
  // Only the first segment counts, and only under /ext-ui/.
  EXPECT_EQ(get("/ext-ui/x/" + key() + "/").result(), http::status::forbidden);
  EXPECT_EQ(get("/other/" + key() + "/").result(), http::status::forbidden);
}

// From this machine "/" asks for no key, so a wrong one or an empty header does no harm, though
// either would be refused on other routes. From elsewhere even the right key does not open it.
TEST_F(GuardTest, DesktopPageOnlyFromThisMachine) {
  EXPECT_EQ(get("/").result(), http::status::ok);
  EXPECT_EQ(get("/?key=wrong").result(), http::status::ok);
  EXPECT_EQ(get("/", {{"X-Quillmar-Key", ""}}).result(), http::status::ok);

  for (const char* peer : {"192.168.1.20", "10.0.0.5", "::ffff:192.168.1.3", "fe80::1"}) {
    auto r = srv.call(peer, make_request(http::verb::get, "/?key=" + key(), "192.168.1.2:3000"));
    EXPECT_EQ(r.result(), http::status::forbidden) << peer;
    EXPECT_EQ(r.body(), EN_DESKTOP) << peer;
  }
  for (const char* peer : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_EQ(srv.call(peer, make_request(http::verb::get, "/", "localhost:3000")).result(), http::status::ok) << peer;
  }
  // A phone elsewhere reaches the other pages with the key.
  auto phone = srv.call("192.168.1.20", make_request(http::verb::get, "/mobile?key=" + key(), "192.168.1.2:3000"));
  EXPECT_EQ(phone.result(), http::status::ok);
}

// Browsers ask for /favicon.ico by themselves, without the key: the icon and
// nothing else, from anywhere, still behind the Host check.
TEST_F(GuardTest, FaviconAloneNeedsNoKey) {
  for (const char* peer : {"192.168.1.20", "127.0.0.1"}) {
    auto r = srv.call(peer, make_request(http::verb::get, "/favicon.ico", "192.168.1.2:3000"));
    EXPECT_EQ(r.result(), http::status::ok) << peer;
    EXPECT_EQ(r[http::field::content_type], "image/png") << peer;
    // The eight-byte PNG signature. The length is given so that the std::string holds exactly
    // these bytes.
    EXPECT_EQ(r.body().substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << peer;
  }
  EXPECT_EQ(srv.call("192.168.1.20", make_request(http::verb::get, "/favicon.ico", "evil.example:3000")).result(),
            http::status::forbidden);
  // The exemption is for the exact path. A trailing slash, a longer name or a climb through ".."
  // still needs the key.
  for (const char* target : {"/favicon.ico/", "/favicon.icon", "/icon/192.png", "/favicon.ico/../mobile"}) {
    EXPECT_EQ(srv.call("192.168.1.20", make_request(http::verb::get, target, "192.168.1.2:3000")).result(),
              http::status::forbidden)
        << target;
  }
}

// Provokes each of the three refusals in each language. "ko-KR" is enough to select Korean, and
// without the header the text is English.
TEST_F(GuardTest, RefusalLanguageFollowsAcceptLanguage) {
  struct Case {
    std::optional<std::string> accept;
    std::string host_text;
    std::string key_text;
    std::string desktop_text;
  };
  const std::vector<Case> cases = {
      {"ko-KR,ko;q=0.9", "Host 헤더가 올바르지 않습니다",
       "연결 키가 다릅니다. PC의 Quillmar에 표시된 QR 코드를 다시 스캔해 주세요",
       "이 화면은 PC 본체에서만 열 수 있습니다"},
      {"ja,en;q=0.5", "Host ヘッダーが不正です",
       "接続キーが違います。PC の Quillmar に表示されている QR コードを読み取り直してください",
       "この画面は PC 本体からのみ開けます"},
      {"en-US,en;q=0.9", std::string(EN_HOST), std::string(EN_KEY), std::string(EN_DESKTOP)},
      {std::nullopt, std::string(EN_HOST), std::string(EN_KEY), std::string(EN_DESKTOP)},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (c.accept) {
      h.emplace_back("Accept-Language", *c.accept);
    }
    // The copy adds a foreign Host to a request with the right key, so only the Host can fail; h
    // itself is then sent without a key to get the key text.
    auto with_host = h;
    with_host.emplace_back("Host", "example.com");
    EXPECT_EQ(get("/manifest.webmanifest?key=" + key(), with_host).body(), c.host_text);
    EXPECT_EQ(get("/manifest.webmanifest", h).body(), c.key_text);
    auto req = make_request(http::verb::get, "/", "192.168.1.2");
    if (c.accept) {
      req.set(http::field::accept_language, *c.accept);
    }
    // This request has no key either, yet the answer is the desktop text: for "/" the peer's
    // address is what counts.
    EXPECT_EQ(srv.call("192.168.1.20", req).body(), c.desktop_text);
  }
}

// The guard comes first, then the path, then the method. Without the key, a path that does not
// exist and a method that is not allowed both give 403, so the reply does not tell which routes
// exist.
TEST_F(GuardTest, GuardRunsBeforeNotFoundAndMethodNotAllowed) {
  auto nf = get("/no/such/path?key=" + key());
  EXPECT_EQ(nf.result(), http::status::not_found);
  EXPECT_TRUE(nf.body().empty());
  EXPECT_EQ(nf[http::field::content_length], "0");
  EXPECT_EQ(get("/no/such/path").result(), http::status::forbidden);

  auto wrong_method = fetch(srv.port(), http::verb::post, "/manifest.webmanifest?key=" + key());
  EXPECT_EQ(wrong_method.result(), http::status::method_not_allowed);
  EXPECT_EQ(wrong_method[http::field::allow], "GET,HEAD");
  EXPECT_EQ(fetch(srv.port(), http::verb::post, "/manifest.webmanifest").result(), http::status::forbidden);
  // "/" needs no key from this machine, so the request passes the guard without one and is stopped
  // by its method.
  EXPECT_EQ(fetch(srv.port(), http::verb::delete_, "/").result(), http::status::method_not_allowed);
}

// Length counts as well as content: "ab" does not match "abc" although it is a prefix, and two
// empty strings are equal.
TEST(KeyCompare, EqualOnlyForTheSameBytes) {
  EXPECT_TRUE(server::auth::keys_equal("abc", "abc"));
  EXPECT_FALSE(server::auth::keys_equal("abc", "abd"));
  EXPECT_FALSE(server::auth::keys_equal("abc", "ab"));
  EXPECT_FALSE(server::auth::keys_equal("", "a"));
  EXPECT_TRUE(server::auth::keys_equal("", ""));
}

}  // namespace
}  // namespace servertest
