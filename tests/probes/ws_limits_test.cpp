// "/ws" against what a hostile or stuck page can do: nest a message without
// end, send one larger than any real message, or stop reading while the
// program keeps sending.
#include <gtest/gtest.h>

#include <string>

#include "rt/json.h"
#include "support/program.h"

using namespace std::chrono_literals;
using testsupport::Program;
using testsupport::WsPage;

namespace {

// Tens of MiB read, checked and parsed take a second here and far longer under
// the thread sanitizer.
constexpr auto LARGE_MESSAGE_WAIT = 90s;

// A register-mobile message whose "pad" member nests arrays so that the whole
// message is `depth` levels deep (the object itself is the first).
std::string nested_register(std::size_t depth) {
  return R"({"type":"register-mobile","pad":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// A register-mobile message of exactly `bytes` bytes.
std::string padded_register(std::size_t bytes) {
  const std::string head = R"({"type":"register-mobile","pad":")";
  const std::string tail = "\"}";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

}  // namespace

TEST(WsProbe, MessagesNestedPastTheLimitAreIgnoredAndTheConnectionGoesOn) {
  Program program;
  struct Case {
    std::size_t depth;
    bool handled;
  } cases[] = {{128, true}, {129, false}, {5000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE("depth " + std::to_string(c.depth));
    WsPage page(program.port(), program.key());
    page.send_text(nested_register(c.depth));
    // A loopback page registering as the desktop is answered with the
    // virtual display's status first: a handled phone registration would
    // have put its id in front of it.
    page.send_text(R"({"type":"register-host"})");
    auto first = page.read();
    ASSERT_TRUE(first) << program.log();
    auto type = rt::Json::parse(*first).value("type", "");
    EXPECT_EQ(type, c.handled ? "your-id" : "vd-status") << *first;
  }
}

// `n` times `piece` between brackets.
std::string repeated(const std::string& open, const std::string& piece, std::size_t n, const std::string& close) {
  std::string out = open;
  out.reserve(open.size() + piece.size() * n + close.size());
  for (std::size_t i = 0; i < n; ++i) {
    out += piece;
  }
  out.back() = close[0];
  return out + close.substr(1);
}

// A message of tiny values takes many times its length once read: past a
// bound it is ignored like one that is no JSON, and the connection goes on.
TEST(WsProbe, MessagesThatWouldTakeFarMoreThanTheirLengthAreIgnored) {
  Program program;
  struct Case {
    const char* name;
    std::string text;
    bool handled;
  } cases[] = {
      {"256 KiB of empty objects", repeated(R"({"type":"register-mobile","pad":[)", "{},", 87'000, "]}"), true},
      {"8 MiB of empty objects", repeated(R"({"type":"register-mobile","pad":[)", "{},", 2'800'000, "]}"), false},
      {"8 MiB of one key repeated", repeated(R"({"type":"register-mobile",)", R"("k":0,)", 1'400'000, "}"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WsPage page(program.port(), program.key());
    page.send_text(c.text);
    page.send_text(R"({"type":"register-host"})");
    auto first = page.read(60s);
    ASSERT_TRUE(first) << program.log();
    EXPECT_EQ(rt::Json::parse(*first).value("type", ""), c.handled ? "your-id" : "vd-status") << first->substr(0, 80);
  }
}

TEST(WsProbe, MessagesUpToOneExtensionLineAreReadAndLargerOnesEndTheConnection) {
  Program program;
  {
    // Past the WebSocket library's own default of 16 MiB.
    WsPage page(program.port(), program.key());
    page.send_text(padded_register(20u << 20));
    EXPECT_TRUE(page.read_until_type("your-id", LARGE_MESSAGE_WAIT)) << program.log();
  }
  {
    WsPage page(program.port(), program.key());
    page.send_text(padded_register(68'157'440));
    EXPECT_TRUE(page.read_until_type("your-id", LARGE_MESSAGE_WAIT)) << program.log();
  }
  {
    WsPage page(program.port(), program.key());
    try {
      page.send_text(padded_register(68'157'441));
    } catch (const std::exception&) {
      // the server may close before the whole message is written
    }
    EXPECT_TRUE(page.ended_by_server()) << program.log();
  }
  // The program serves on.
  WsPage page(program.port(), program.key());
  EXPECT_NO_THROW(page.register_mobile()) << program.log();
}

TEST(WsProbe, PhoneThatStopsReadingIsClosedOnceTooMuchWaitsForIt) {
  Program program;
  WsPage desktop(program.port(), program.key());
  desktop.send_text(R"({"type":"register-host"})");
  ASSERT_TRUE(desktop.read_until_type("vd-status")) << program.log();

  // The phone registers, then reads nothing more; its socket buffers little.
  WsPage stuck(program.port(), program.key(), WsPage::Options{.receive_buffer = 64 * 1024});
  stuck.send_text(R"({"type":"register-mobile"})");
  auto id_msg = stuck.read_until_type("your-id");
  ASSERT_TRUE(id_msg) << program.log();
  const std::string id = rt::Json::parse(*id_msg).value("id", "");
  ASSERT_TRUE(desktop.read_until_type("mobile-joined")) << program.log();

  // 48 panel views of 1 MiB each go to every phone: far more than the
  // connection may hold back.
  const std::string body = rt::dump(rt::Json{{"ext", std::string(1u << 20, 'p')}});
  for (int i = 0; i < 48; ++i) {
    auto r = testsupport::http(program.port(), "POST", "/api/panel-view", program.key(), body);
    ASSERT_EQ(r.status, 200) << i << "\n" << program.log();
  }
  auto left = desktop.read_until_type("mobile-left");
  ASSERT_TRUE(left) << "the phone that stopped reading is still connected\n" << program.log();
  EXPECT_EQ(rt::Json::parse(*left).value("id", ""), id);
  EXPECT_TRUE(stuck.ended_by_server()) << program.log();
  // Whichever bound it met first says so: the bytes held back for it, or, on
  // a machine slow enough that the panel views take longer to post than a
  // write may wait, the write it did not take in time.
  const bool said = program.log().find("waiting for a page that does not read") != std::string::npos ||
                    program.log().find("a message was not taken in time") != std::string::npos;
  EXPECT_TRUE(said) << program.log();
}
