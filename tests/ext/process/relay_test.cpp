// Messages both ways between pages on "/ws" and running extensions: two
// phones and the desktop page, the fixture extension writing exactly the
// lines each case needs.
#include <gtest/gtest.h>

#include <iostream>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ext/support/harness.h"

using namespace exttest;

namespace {

// What one page received from extension `id` ("ext" and "ext-panel") up to
// the marker {"mark": k}, which is not included.
std::vector<Json> until_mark(Page& page, const std::string& id, int k) {
  std::vector<Json> seen;
  for (;;) {
    auto m = page.next_where([&](const Json& v) {
      auto type = v.value("type", "");
      return (type == "ext" || type == "ext-panel") && v.value("ext", "") == id;
    });
    if (!m) {
      seen.push_back(Json{{"missing-mark", k}});
      return seen;
    }
    if (m->value("mark", -1) == k) {
      return seen;
    }
    seen.push_back(*m);
  }
}

// The lines, then the marker to every phone and to the desktop page.
Json with_marks(Json lines, int k) {
  lines.push_back(Json{{"type", "ext-send"}, {"payload", {{"mark", k}}}});
  lines.push_back(Json{{"type", "ext-send"}, {"to", "host"}, {"payload", {{"mark", k}}}});
  return Json{{"lines", std::move(lines)}};
}

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_ = install_.add(install_.user(), "fx", "", Json{{"enabledByDefault", true}});
    install_.add(install_.user(), "other", "", Json{{"enabledByDefault", true}});
    install_.add(install_.user(), "off");
    app_ = std::make_unique<App>(install_);
    ASSERT_TRUE(wait_report(fx_)) << app_->log();
    ASSERT_TRUE(wait_report(install_.user() / "other")) << app_->log();
    host_ = std::make_unique<Page>(*app_, Page::Role::Desktop);
    a_ = std::make_unique<Page>(*app_, Page::Role::Phone);
    b_ = std::make_unique<Page>(*app_, Page::Role::Phone);
    // Both phones' joins have reached both extensions before a case starts.
    // What an extension echoed before them (its start lines, when it came up
    // after the desktop page) is passed over.
    for (const char* id : {"fx", "other"}) {
      std::set<std::string> joined;
      while (joined.size() < 2) {
        Json v = got(id);
        ASSERT_FALSE(v.is_null()) << id << " did not hear both phones join\n" << app_->log();
        if (v.value("event", "") == "mobile-joined") {
          joined.insert(v.value("id", ""));
        }
      }
    }
  }

  void TearDown() override {
    if (HasFailure() && app_) {
      auto log = app_->log();
      std::cerr << "application log (end):\n" << log.substr(log.size() > 4000 ? log.size() - 4000 : 0) << "\n";
    }
  }

  // The next line extension `id` echoed to the desktop page ({"got": <line>});
  // what the other extension echoed meanwhile is kept for later.
  Json got(const std::string& id) {
    auto& mine = echoed_[id];
    while (mine.empty()) {
      auto m = host_->next_where([](const Json& v) { return v.value("type", "") == "ext" && v.contains("got"); });
      if (!m) {
        return Json();
      }
      echoed_[(*m)["ext"].get<std::string>()].push_back((*m)["got"]);
    }
    Json v = std::move(mine.front());
    mine.pop_front();
    return v;
  }

  // Runs the lines through fx and gives what each page saw of them.
  struct Seen {
    std::vector<Json> a, b, host;
  };
  Seen through_fx(Json lines) {
    int k = ++mark_;
    host_->command("fx", "write", with_marks(std::move(lines), k));
    return Seen{until_mark(*a_, "fx", k), until_mark(*b_, "fx", k), until_mark(*host_, "fx", k)};
  }

  Install install_;
  fs::path fx_;
  std::unique_ptr<App> app_;
  std::unique_ptr<Page> host_, a_, b_;
  std::map<std::string, std::deque<Json>> echoed_;
  int mark_ = 0;
};

using V = std::vector<Json>;

}  // namespace

TEST_F(Relay, PageMessagesReachTheNamedExtensionWithTheirSender) {
  a_->send(Json{{"type", "ext"}, {"ext", "fx"}, {"cell", 3}});
  EXPECT_EQ(got("fx"), (Json{{"from", "mobile"},
                                     {"mobileId", a_->id()},
                                     {"msg", {{"cell", 3}, {"ext", "fx"}, {"type", "ext"}}},
                                     {"type", "ext-message"}}));
  host_->send(Json{{"type", "ext"}, {"ext", "fx"}, {"x", {1, 2}}});
  EXPECT_EQ(got("fx"),
            (Json{{"from", "host"}, {"msg", {{"ext", "fx"}, {"type", "ext"}, {"x", {1, 2}}}}, {"type", "ext-message"}}));

  // Dropped without a word: a number for "ext", a disabled or unknown
  // extension. The next message is the next thing fx sees.
  a_->send(Json{{"type", "ext"}, {"ext", 5}});
  a_->send(Json{{"type", "ext"}, {"ext", "off"}});
  a_->send(Json{{"type", "ext"}, {"ext", "nope"}});
  a_->send(Json{{"type", "ext"}, {"ext", "fx"}, {"after", true}});
  EXPECT_EQ(got("fx")["msg"]["after"], true);
  EXPECT_EQ(app_->count("拡張機能が受け取らない"), 0u) << app_->log();
}

TEST_F(Relay, ExtSendReachesTheAddressedPages) {
  auto s = through_fx(Json::array({Json{{"type", "ext-send"}, {"payload", 5}}}));
  EXPECT_EQ(s.a, (V{{{"data", 5}, {"ext", "fx"}, {"type", "ext"}}}));
  EXPECT_EQ(s.b, s.a);
  EXPECT_EQ(s.host, V{});

  s = through_fx(Json::array({Json{{"type", "ext-send"}, {"to", "host"}, {"payload", {{"type", "x"}, {"ext", "y"}, {"k", 1}}}}}));
  EXPECT_EQ(s.host, (V{{{"ext", "fx"}, {"k", 1}, {"type", "ext"}}}));
  EXPECT_EQ(s.a, V{});

  s = through_fx(Json::array({Json{{"type", "ext-send"}, {"to", a_->id()}, {"payload", {{"type", "x"}}}},
                              Json{{"type", "ext-send"}, {"to", "no-such-phone"}, {"payload", {{"lost", 1}}}},
                              Json{{"type", "ext-send"}, {"to", 7}},
                              Json{{"type", "ext-send"}, {"payload", nullptr}}}));
  EXPECT_EQ(s.a, (V{{{"ext", "fx"}, {"type", "ext"}},
                    {{"ext", "fx"}, {"type", "ext"}},
                    {{"data", nullptr}, {"ext", "fx"}, {"type", "ext"}}}));
  EXPECT_EQ(s.b, (V{{{"ext", "fx"}, {"type", "ext"}}, {{"data", nullptr}, {"ext", "fx"}, {"type", "ext"}}}));
  EXPECT_EQ(s.host, V{});
}

// A line of tiny values takes many times its length once read: past a bound
// it is dropped like one that is no JSON, and reading goes on.
TEST_F(Relay, ALineThatWouldTakeFarMoreThanItsLengthIsDroppedAndReadingGoesOn) {
  auto of_empty_objects = [](std::size_t n) {
    std::string pad = "[";
    for (std::size_t i = 0; i < n; ++i) {
      pad += "{},";
    }
    pad.back() = ']';
    return R"({"payload":{"pad":)" + pad + R"(},"to":"host","type":"ext-send"})";
  };
  // 1 MiB is read (a large configuration of small values fits); 3.3 MiB,
  // which would take over 100 MiB, is not.
  auto s = through_fx(Json::array({of_empty_objects(350'000), of_empty_objects(1'100'000)}));
  ASSERT_EQ(s.host.size(), 1u) << app_->log();
  EXPECT_EQ(s.host[0]["pad"].size(), 350'000u);
}

TEST_F(Relay, ExtPanelOpensUnlessOpenIsFalseAndNeverReachesTheDesktopPage) {
  auto s = through_fx(Json::array({Json{{"type", "ext-panel"}},
                                   Json{{"type", "ext-panel"}, {"open", 0}},
                                   Json{{"type", "ext-panel"}, {"open", false}, {"to", a_->id()}},
                                   Json{{"type", "ext-panel"}, {"to", "host"}}}));
  Json open{{"ext", "fx"}, {"open", true}, {"type", "ext-panel"}};
  Json shut{{"ext", "fx"}, {"open", false}, {"type", "ext-panel"}};
  EXPECT_EQ(s.a, (V{open, open, shut}));
  EXPECT_EQ(s.b, (V{open, open}));
  EXPECT_EQ(s.host, V{});
}

TEST_F(Relay, LinesThatAreNoMessageAreIgnoredSilently) {
  auto before = app_->log().size();
  auto s = through_fx(Json::array({"not json", "", "[1,2]", "5", R"({"type":5})", "{}", R"({"type":"no-such"})",
                                   std::string(200, '[') + std::string(200, ']')}));
  EXPECT_EQ(s.a, V{});
  EXPECT_EQ(s.host, V{});
  EXPECT_EQ(app_->log().substr(before).find("WARN"), std::string::npos) << app_->log();
}

TEST_F(Relay, CarriageReturnsAreWhiteSpaceAndTheLastLineNeedsNoNewline) {
  host_->command("fx", "raw", Json{{"text", "{\"type\":\"ext-send\",\"to\":\"host\",\"payload\":{\"crlf\":1}}\r\n"}});
  EXPECT_EQ(host_->next_ext("fx").value_or(Json())["crlf"], 1);
  host_->command("fx", "raw", Json{{"text", R"({"type":"ext-send","to":"host","payload":{"last":1}})"}});
  host_->command("fx", "close-output");
  EXPECT_EQ(host_->next_ext("fx").value_or(Json())["last"], 1);
  EXPECT_TRUE(wait_until([&] { return !app_->connected("fx"); })) << app_->log();
}

TEST_F(Relay, EventsReachEveryRunningExtensionOnce) {
  auto c = std::make_unique<Page>(*app_, Page::Role::Phone);
  Json joined{{"event", "mobile-joined"}, {"id", c->id()}, {"type", "ext-event"}};
  EXPECT_EQ(got("fx"), joined);
  EXPECT_EQ(got("other"), joined);
  auto id = c->id();
  c.reset();
  Json left{{"event", "mobile-left"}, {"id", id}, {"type", "ext-event"}};
  EXPECT_EQ(got("fx"), left);
  EXPECT_EQ(got("other"), left);
  ASSERT_EQ(app_->http("POST", "/api/capture/stop").status, 200);
  Json stopped{{"event", "stream-stopped"}, {"type", "ext-event"}};
  EXPECT_EQ(got("fx"), stopped);
  EXPECT_EQ(got("other"), stopped);
  // Exactly one of each: the next thing fx sees is the ping.
  host_->command("fx", "ping", Json{{"n", 1}});
  EXPECT_EQ(host_->ext_until_pong("fx", 1), V{});
  // The extension that is not running got nothing, not even a warning.
  EXPECT_EQ(app_->count("拡張機能が受け取らない"), 0u);
  EXPECT_FALSE(report(install_.user() / "off"));
}

TEST_F(Relay, ALineOfTheLimitIsTakenOneByteMoreIsDroppedAndReadingGoesOn) {
  constexpr std::size_t limit = 68'157'440;
  host_->command("fx", "big", Json{{"size", limit}, {"to", "host"}});
  // The page gets {"ext":"fx","pad":"xx…","type":"ext"}: the line less its
  // envelope {"payload":{"pad":""},"to":"host","type":"ext-send"}.
  const std::string head = R"({"ext":"fx","pad":")";
  const std::string tail = R"(","type":"ext"})";
  std::optional<std::string> text;
  while ((text = host_->next_text(60s)) && text->compare(0, head.size(), head) != 0) {
  }
  ASSERT_TRUE(text) << app_->log();
  EXPECT_EQ(text->size(), head.size() + (limit - 52) + tail.size());
  EXPECT_EQ(text->substr(text->size() - tail.size()), tail);
  text.reset();
  host_->command("fx", "big", Json{{"size", limit + 1}, {"to", "host"}});
  host_->command("fx", "ping", Json{{"n", 2}});
  // The pong comes after the 65 MiB line is read through: as long as the first one took.
  EXPECT_EQ(host_->ext_until_pong("fx", 2, 60s), V{});
  EXPECT_EQ(app_->count("拡張機能 fx から 66560 KiB を超える行が届いたので捨てました"), 1u) << app_->log();
}

// An extension that reads nothing: once 256 lines wait for it, what comes next
// is dropped, said once when the drops begin and once with their count when
// its run ends, and forwarded calls are refused at once.
TEST(Backlog, AnExtensionThatReadsNothingGetsNoMoreThanItsQueue) {
  const std::string begins = "拡張機能 mute が受け取らないため、メッセージを捨てています";
  Install install;
  install.add(install.user(), "mute", "deaf", Json{{"enabledByDefault", true}});
  install.add(install.user(), "fx", "", Json{{"enabledByDefault", true}});
  App app(install);
  ASSERT_TRUE(wait_until([&] { return app.connected("mute") && app.connected("fx"); })) << app.log();
  Page phone(app, Page::Role::Phone);
  // The pipe takes what fits (64 KiB), the queue its 256 lines; then drops.
  const std::string filler(1000, 'f');
  int sent = 0;
  while (sent < 2000) {
    phone.send(Json{{"type", "ext"}, {"ext", "mute"}, {"fill", filler}});
    if (++sent % 25 == 0 && app.count(begins) != 0) {
      break;
    }
  }
  ASSERT_TRUE(app.wait_log(begins)) << app.log();
  EXPECT_GT(sent, 256);
  for (int i = 0; i < 500; ++i) {
    phone.send(Json{{"type", "ext"}, {"ext", "mute"}, {"fill", filler}});
  }
  // A phone's messages are handled in order: once fx answers, the 500 were.
  phone.command("fx", "ping", Json{{"n", 1}});
  ASSERT_TRUE(phone.ext_until_pong("fx", 1).empty()) << app.log();
  Page late(app, Page::Role::Phone);  // its join event is dropped too
  EXPECT_EQ(app.http("GET", "/api/ext/mute/anything").status, 503);  // not the 504 of a wait
  EXPECT_TRUE(app.connected("mute"));
  ASSERT_TRUE(app.set_enabled("mute", false));
  ASSERT_TRUE(app.wait_log("件を捨てました")) << app.log();
  EXPECT_EQ(app.count(begins), 1u) << app.log();
  EXPECT_EQ(app.count("件を捨てました"), 1u) << app.log();
  const auto log = app.log();
  const auto at = log.find("拡張機能 mute が受け取らなかったメッセージ ");
  ASSERT_NE(at, std::string::npos) << log;
  const auto dropped = std::stoul(log.substr(at + std::string("拡張機能 mute が受け取らなかったメッセージ ").size()));
  EXPECT_GE(dropped, 500u) << "the 500 sent after the drops began";
  EXPECT_LE(dropped, static_cast<unsigned long>(sent) + 500u + 10u) << "besides the messages, a few events";
}

// Large messages fill the queue by their bytes long before its count: with
// 1 MiB messages the drops begin after about 32 of them, not 256.
TEST(Backlog, QueuedLinesAreBoundedByTheirBytes) {
  const std::string begins = "拡張機能 mute が受け取らないため、メッセージを捨てています";
  Install install;
  install.add(install.user(), "mute", "deaf", Json{{"enabledByDefault", true}});
  install.add(install.user(), "fx", "", Json{{"enabledByDefault", true}});
  App app(install);
  ASSERT_TRUE(wait_until([&] { return app.connected("mute") && app.connected("fx"); })) << app.log();
  Page phone(app, Page::Role::Phone);
  const std::string filler(1u << 20, 'f');
  int sent = 0;
  while (sent < 300 && app.count(begins) == 0) {
    for (int i = 0; i < 4; ++i, ++sent) {
      phone.send(Json{{"type", "ext"}, {"ext", "mute"}, {"fill", filler}});
    }
    // A phone's messages are handled in order: once fx answers, those before
    // were handed on (or dropped).
    phone.command("fx", "ping", Json{{"n", sent}});
    auto seen = phone.ext_until_pong("fx", sent);
    ASSERT_TRUE(seen.empty() || !seen.back().contains("missing-pong")) << app.log();
  }
  EXPECT_GT(app.count(begins), 0u) << app.log();
  EXPECT_LE(sent, 48) << "drops begin once 32 MiB wait, not 256 lines";
}
