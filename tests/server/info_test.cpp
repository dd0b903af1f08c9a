// Connection info: the address ranking, the QR code (read back with zbarimg),
// the network check and the permission request's query.

#include <gtest/gtest.h>

#include <fstream>

#include "support/server_fixture.h"
#include "rt/base64.h"
#include "rt/json.h"
#include "server/auth.h"
#include "server/iface.h"
#include "server/qr.h"
#include "settings/settings.h"
#include "support/xserver.h"

namespace servertest {
namespace {

using server::iface::RawAddress;

// The type defaults to "other" because the ranking table compares names and addresses only.
RawAddress addr(std::string name, std::array<std::uint8_t, 4> ip, std::string type = "other") {
  return RawAddress{std::move(name), ip, std::move(type)};
}

// Flattens each entry to "name=ip", so one comparison covers the order and both values.
std::vector<std::string> names(const std::vector<server::iface::IfaceEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    out.push_back(e.name + "=" + e.ip);
  }
  return out;
}

TEST(AddressRanking, Table) {
  struct Case {
    std::string what;
    std::vector<RawAddress> in;
    std::vector<std::string> out;
  };
  // Ordinary interfaces come before virtual ones, and within each group 192.168/16 and 10/8 come
  // before the rest; ties keep the input order. In the last case docker0 is listed first but ends
  // up fifth, as 172.17 is not a marked range, while wg0 stays ahead of virbr0 because both are
  // marked.
  const std::vector<Case> cases = {
      {"tunnel after ordinary", {addr("utun3", {10, 8, 0, 2}), addr("en0", {192, 168, 1, 20})},
       {"en0=192.168.1.20", "utun3=10.8.0.2"}},
      {"only 192.168/16 and 10/8 are marked", {addr("en0", {172, 20, 0, 5}), addr("en1", {192, 168, 0, 7})},
       {"en1=192.168.0.7", "en0=172.20.0.5"}},
      {"equal ranks keep their order", {addr("en0", {10, 1, 0, 1}), addr("en1", {10, 0, 0, 1})},
       {"en0=10.1.0.1", "en1=10.0.0.1"}},
      {"class compared without case, name kept", {addr("Bridge100", {192, 168, 2, 1}), addr("en0", {172, 16, 0, 3})},
       {"en0=172.16.0.3", "Bridge100=192.168.2.1"}},
      {"loopback dropped", {addr("lo", {127, 0, 0, 1}), addr("lo:1", {127, 1, 2, 3})}, {}},
      {"linux virtual interfaces last",
       {addr("docker0", {172, 17, 0, 1}), addr("wg0", {10, 6, 0, 1}), addr("wlan0", {192, 168, 1, 5}),
        addr("enp3s0", {10, 0, 0, 3}), addr("veth12ab", {169, 254, 1, 1}), addr("virbr0", {192, 168, 122, 1})},
       {"wlan0=192.168.1.5", "enp3s0=10.0.0.3", "wg0=10.6.0.1", "virbr0=192.168.122.1", "docker0=172.17.0.1",
        "veth12ab=169.254.1.1"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(server::iface::rank(c.in)), c.out) << c.what;
  }
  // The type passes through the ranking unchanged, and the keys come out in alphabetical order.
  EXPECT_EQ(server::iface::rank({addr("wlan0", {192, 168, 1, 5}, "wifi")}).front().to_json().dump(),
            R"({"ip":"192.168.1.5","name":"wlan0","type":"wifi"})");
}

TEST(AddressRanking, ThisMachineHasNoLoopbackEntry) {
  // These are the real addresses of the machine the test runs on, so it checks what has to hold
  // for any list, an empty one included.
  for (const auto& e : server::iface::macos_impl::local_ipv4_addrs()) {
    EXPECT_FALSE(e.ip.starts_with("127.")) << e.name;
    EXPECT_TRUE(e.type == "wifi" || e.type == "ethernet" || e.type == "other") << e.type;
  }
}

TEST(QrCode, ModuleSizeAndQuietZone) {
  // 55 lower-case letters need version 4 (33 modules) at level M: 7-pixel modules.
  auto img = server::qr::render(std::string(55, 'q'));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->modules, 33u);
  EXPECT_EQ(img->module_px, 7u);
  // 7 * (33 + 8) = 287, the 8 being four quiet modules on each side. Six pixels a module would
  // give 246, short of the 256 wanted.
  EXPECT_EQ(img->size, 287u);
  for (const std::string& text : {std::string("a"), std::string(120, 'x'), std::string(600, 'y')}) {
    auto i = server::qr::render(text);
    ASSERT_TRUE(i);
    // A QR code of version v has 17 + 4v modules a side, so 33 is version 4.
    EXPECT_EQ((i->modules - 17) % 4, 0u);
    EXPECT_EQ(i->size, i->module_px * (i->modules + 8));
    EXPECT_GE(i->size, 256u);
    // Together with the line above, this pins the module size to the smallest whole number of
    // pixels that reaches 256.
    EXPECT_LT((i->module_px - 1) * (i->modules + 8), 256u);
    // The quiet zone is white, the finder pattern's corner is black.
    EXPECT_EQ(i->pixels[0], 255);
    // Row times width plus column, both four modules in. For 7-pixel modules in a 287-pixel image
    // that is 28 * 287 + 28 = 8064.
    EXPECT_EQ(i->pixels[static_cast<std::size_t>(4 * i->module_px) * i->size + 4 * i->module_px], 0);
  }
  EXPECT_FALSE(server::qr::render(std::string(4000, 'z')));  // beyond version 40
}

TEST(QrCode, PngIsEightBitGreyAndBase64IsStandard) {
  auto png = server::qr::png_grey(*server::qr::render("http://10.0.0.1:3000/mobile?key=x"));
  ASSERT_TRUE(png);
  // The signature takes 8 bytes and the header chunk 25, so anything past 33 is more than a bare
  // header. Within it, width and height fill bytes 16 to 23, which puts the bit depth at 24 and
  // the colour type at 25.
  ASSERT_GT(png->size(), 33u);
  EXPECT_EQ(png->substr(1, 3), "PNG");
  EXPECT_EQ(static_cast<int>((*png)[24]), 8);  // bit depth
  EXPECT_EQ(static_cast<int>((*png)[25]), 0);  // colour type: grey
  // Lengths 6, 2, 1 and 0 cover each kind of ending: no padding, one sign, two signs, and nothing
  // at all.
  EXPECT_EQ(rt::base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(rt::base64_encode("fo"), "Zm8=");
  EXPECT_EQ(rt::base64_encode("f"), "Zg==");
  EXPECT_EQ(rt::base64_encode(""), "");
}

class InfoTest : public ::testing::Test {
 protected:
  void SetUp() override { server::auth::load_or_create_key(); }
  // Uses EXPECT because ASSERT cannot stand in a function that returns a value. After a failed
  // check the body is still parsed.
  rt::Json get_json(const std::string& target) {
    auto r = fetch(srv.port(), http::verb::get, target + (target.find('?') == std::string::npos ? "?" : "&") +
                                                    "key=" + server::auth::current_key());
    EXPECT_EQ(r.result(), http::status::ok) << target << " " << r.body();
    EXPECT_EQ(r[http::field::content_type], "application/json");
    return rt::Json::parse(r.body());
  }
  // Takes the way back from the data URL to the text: strip the prefix, decode to a file in the
  // temporary home, and let zbarimg read the picture. The result ends with the newline zbarimg
  // prints.
  std::string decode_qr(const std::string& data_url) {
    const std::string prefix = "data:image/png;base64,";
    EXPECT_TRUE(data_url.starts_with(prefix));
    std::string b64 = data_url.substr(prefix.size());
    std::string png;
    // The PNG itself is checked through the decoder a phone would use.
    auto path = home.dir() / "qr.png";
    {
      // The inner block closes the file, so its bytes are on disk before the command opens it.
      std::ofstream f(path, std::ios::binary);
      f << decode_base64(b64);
    }
    int code = -1;
    auto out = testsupport::run_command("zbarimg --raw -q " + path.string(), &code);
    EXPECT_EQ(code, 0) << "zbarimg failed";
    return out;
  }
  // Does not rely on the project's own base64 code, so a mistake in the encoder is not undone by a
  // matching one here. Up to the padding, the input must consist of characters from the alphabet.
  static std::string decode_base64(const std::string& in) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buf = 0;
    int bits = 0;
    for (char c : in) {
      if (c == '=') {
        break;
      }
      // Old bits shifted out at the top do no harm, since the lowest bits are the ones still
      // waiting to be written.
      buf = (buf << 6) | static_cast<unsigned>(alphabet.find(c));
      bits += 6;
      // For "Zm8=" the values are 25, 38 and 60. After two of them there are 12 bits: the upper 8
      // give "f" and 4 remain. The third makes 10, giving "o", and the last 2 are dropped at the
      // padding.
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>((buf >> bits) & 0xff));
      }
    }
    return out;
  }
  // Declared before the server, so the server's whole life falls within that of the temporary
  // home.
  TempHome home;
  TestServer srv;
};

TEST_F(InfoTest, InfoDescribesThePhoneAddress) {
  auto v = get_json("/api/info");
  auto ranked = server::iface::macos_impl::local_ipv4_addrs();
  std::string want_ip = ranked.empty() ? "127.0.0.1" : ranked.front().ip;
  EXPECT_EQ(v["ip"], want_ip);
  EXPECT_EQ(v["ips"].size(), ranked.size());
  // A fresh home has no stored address yet, and the field is then null rather than left out.
  EXPECT_TRUE(v["lastMobileIp"].is_null());
  std::string url = fmt::format("http://{}:{}/mobile?key={}", want_ip, srv.port(), server::auth::current_key());
  EXPECT_EQ(v["mobileUrl"], url);
  EXPECT_EQ(decode_qr(v["qr"]), url + "\n");
}

TEST_F(InfoTest, QueryAddressIsTakenAsGiven) {
  auto v = get_json("/api/info?ip=10.0.0.9");
  EXPECT_EQ(v["ip"], "10.0.0.9");
  std::string url = fmt::format("http://10.0.0.9:{}/mobile?key={}", srv.port(), server::auth::current_key());
  EXPECT_EQ(v["mobileUrl"], url);
  EXPECT_EQ(decode_qr(v["qr"]), url + "\n");
  // An empty value counts as given: the reply keeps it and builds a URL without a host, instead of
  // falling back to the ranked address. Giving the parameter twice is an error.
  auto empty = get_json("/api/info?ip=");
  EXPECT_EQ(empty["ip"], "");
  EXPECT_EQ(empty["mobileUrl"], fmt::format("http://:{}/mobile?key={}", srv.port(), server::auth::current_key()));
  auto twice = fetch(srv.port(), http::verb::get, "/api/info?ip=1.2.3.4&ip=5.6.7.8&key=" + server::auth::current_key());
  EXPECT_EQ(twice.result(), http::status::bad_request);
  EXPECT_TRUE(twice.body().starts_with("Failed to deserialize query string: ")) << twice.body();
}

TEST_F(InfoTest, LastMobileAddressComesFromTheSettings) {
  ASSERT_TRUE(settings::Settings::update([](settings::Settings& s) { s.last_mobile_ip = "192.168.1.20"; }).ok());
  EXPECT_EQ(get_json("/api/info")["lastMobileIp"], "192.168.1.20");
  // Overwrites the stored settings with text that does not parse. The next request still answers
  // 200, with null, so the value was not kept from the request before.
  std::ofstream(home.config_dir() / "settings.json") << "{ not json";
  EXPECT_TRUE(get_json("/api/info")["lastMobileIp"].is_null());
}

TEST_F(InfoTest, NetworkCheckIsUnknown) {
  // The text is compared as dumped, with sorted keys and no spaces, and is the same with and
  // without an address.
  const std::string unknown = R"({"category":"unknown","firewall":"unknown","firewallUdp":"unknown","name":""})";
  EXPECT_EQ(get_json("/api/netcheck").dump(), unknown);
  EXPECT_EQ(get_json("/api/netcheck?ip=192.168.1.20").dump(), unknown);
  auto twice = fetch(srv.port(), http::verb::get, "/api/netcheck?ip=a&ip=b&key=" + server::auth::current_key());
  EXPECT_EQ(twice.result(), http::status::bad_request);
}

TEST_F(InfoTest, PermissionRequestNeedsWhich) {
  auto k = server::auth::current_key();
  auto missing = fetch(srv.port(), http::verb::post, "/api/permissions/request?key=" + k);
  EXPECT_EQ(missing.result(), http::status::bad_request);
  EXPECT_EQ(missing.body(), "Failed to deserialize query string: missing field `which`");
  // Only a missing parameter is refused. Different capitals and even an empty value get the same
  // answer as the ordinary names.
  for (const char* which : {"accessibility", "screen-capture", "Screen-Capture", ""}) {
    auto r = fetch(srv.port(), http::verb::post, "/api/permissions/request?key=" + k + "&which=" + which);
    EXPECT_EQ(r.result(), http::status::ok) << which;
    EXPECT_EQ(r.body(), R"({"ok":true})") << which;
  }
}

}  // namespace
}  // namespace servertest
