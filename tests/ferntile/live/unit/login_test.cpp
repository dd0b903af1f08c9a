// Device-flow logins: starting, polling, the "live/" routes.
#include "harness.h"

namespace livetest {
namespace {

using live::ExtApi;
using live::Platform;

// The device request is compared with this text byte for byte, so both the order of the scopes and
// their encoding (colon as %3A, space as %20) are fixed here.
constexpr const char* TWITCH_DEVICE_FORM =
    "client_id=abc123&scopes=user%3Awrite%3Achat%20moderator%3Amanage%3Achat_messages%20channel%3Amanage%3Abroadcast"
    "%20clips%3Aedit%20channel%3Aedit%3Acommercial%20moderator%3Aread%3Afollowers";
// This is the scope list from TWITCH_DEVICE_FORM without the client_id in front, because the poll
// sends it again between other fields. A change to the scopes has to be made in both constants.
constexpr const char* TWITCH_SCOPES_ENCODED =
    "user%3Awrite%3Achat%20moderator%3Amanage%3Achat_messages%20channel%3Amanage%3Abroadcast%20clips%3Aedit%20channel"
    "%3Aedit%3Acommercial%20moderator%3Aread%3Afollowers";
// This is the device-code grant type of OAuth, already form-encoded. The polls of both services
// send it.
constexpr const char* DEVICE_GRANT = "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code";

Json device_reply(Json more = Json::object()) {
  Json r = {{"device_code", "dev-secret"},
            {"user_code", "WXYZ-1234"},
            {"verification_uri", "https://www.twitch.tv/activate"},
            {"interval", 5},
            {"expires_in", 1800}};
  // update() replaces or adds top-level keys, so device_reply({{"expires_in", 7}}) keeps the codes
  // and the 5 s interval. It cannot remove a key; a test that needs a field to be absent has to
  // erase it afterwards.
  r.update(more);
  return r;
}

struct LoginTest : ::testing::Test {
  // h has to stay above st: members are initialised in the order of their declaration, and st is
  // made from h.
  Harness h;
  live::State st = h.state();
  // Clearing h.sent after the config is applied lets the tests count payloads from zero.
  void SetUp() override { live::apply_config(st, config()); h.sent.clear(); }
  // This takes the route the UI would take, so it also leaves a reply in h.lines. Tests that don't
  // look at the reply call live::start_login directly.
  void login(Platform p, int req_id = 1) {
    live::handle(st, ExtApi{"POST", "login", req_id, {{"service", p == Platform::Twitch ? "twitch" : "youtube"}}});
  }
  void start_twitch(Json more = Json::object()) {
    // The answer is scripted before login() because the request goes out inside that call.
    h.expect("POST", "http://id.test/oauth2/device", 200, device_reply(std::move(more)));
    login(Platform::Twitch);
  }
  // The clock is set to from + d, not moved on by d: at(5s, t0) followed by at(10s, t0) is a gap
  // of 5 s. Counting from a fixed start keeps the times right even when a scripted answer moves
  // h.now itself.
  void at(Clock::duration d, Clock::time_point from) {
    h.now = from + d;
    live::step(st, std::nullopt);
  }
};

TEST_F(LoginTest, TwitchLoginFromDeviceRequestToStoredUser) {
  Clock::time_point t0 = h.now;
  start_twitch();
  ASSERT_EQ(h.requests.size(), 1u);
  EXPECT_EQ(h.requests[0].body, TWITCH_DEVICE_FORM);
  EXPECT_EQ(h.requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(h.opened, std::vector<std::string>{"https://www.twitch.tv/activate"});
  ASSERT_EQ(h.lines.size(), 1u);
  EXPECT_EQ(h.lines[0]["type"], "ext-api-response");
  EXPECT_EQ(h.lines[0]["reqId"], 1);
  EXPECT_EQ(h.lines[0]["status"], 200);
  // Until the user has approved the code, the reply shows the code and the address, and the user
  // is null.
  EXPECT_EQ(h.lines[0]["body"]["twitch"],
            Json({{"available", true}, {"code", "WXYZ-1234"}, {"error", nullptr},
                  {"uri", "https://www.twitch.tv/activate"}, {"user", nullptr}}));

  at(4s, t0);  // not yet due
  EXPECT_EQ(h.requests.size(), 1u);

  h.expect("POST", "http://id.test/oauth2/token", 400, Json{{"status", 400}, {"message", "authorization_pending"}});
  at(5s, t0);
  EXPECT_EQ(h.requests.back().body, std::string("client_id=abc123&scopes=") + TWITCH_SCOPES_ENCODED +
                                        "&device_code=dev-secret&grant_type=" + DEVICE_GRANT);
  // A pending answer changes nothing that could be shown, so neither the host nor the phones are
  // sent anything.
  EXPECT_TRUE(h.sent.empty());

  // Both answers are scripted before one step, because the pass that receives the token also looks
  // up the user.
  h.expect("POST", "http://id.test/oauth2/token", 200, Json{{"access_token", "at-1"}, {"refresh_token", "rt-1"}});
  h.expect("GET", "http://helix.test/helix/users", 200, Json{{"data", {{{"id", "42"}, {"display_name", "Streamer"}}}}});
  at(10s, t0);
  const Request& lookup = h.requests.back();
  // The lookup already carries the new token at-1. The headers are compared as a whole, so a
  // Content-Type on this body-less GET would fail the test.
  EXPECT_EQ(lookup.headers, (Headers{{"Authorization", "Bearer at-1"}, {"Client-Id", "abc123"}}));
  EXPECT_EQ(lookup.body, "");
  // The file is compared whole: a service without a login is written as null, not left out.
  EXPECT_EQ(h.tokens_file, Json({{"twitch", {{"access", "at-1"}, {"refresh", "rt-1"}, {"userId", "42"},
                                             {"userName", "Streamer"}}},
                                 {"youtube", nullptr}}));
  auto auth = h.payloads("host", "live-auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0]["twitch"]["user"], "Streamer");
  // Once the user is known the code is gone from the host's payload too.
  EXPECT_EQ(auth[0]["twitch"]["code"], nullptr);
  // The phones' lamp learns it too, in a payload that never holds a code.
  auto logins = h.payloads("mobiles", "live-login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0]["twitch"], Json({{"available", true}, {"error", nullptr}, {"user", "Streamer"}}));
  EXPECT_FALSE(st.twitch.flow);
  EXPECT_TRUE(h.script_done());
}

TEST_F(LoginTest, YouTubeLoginTakesVerificationUrlAndSendsTheSecretWhenPolling) {
  Clock::time_point t0 = h.now;
  // Google names the address verification_url here, where the Twitch answer says verification_uri.
  h.expect("POST", "http://oauth.test/device/code", 200,
           Json{{"device_code", "gdev"}, {"user_code", "GGG-HHH"}, {"verification_url", "https://www.google.com/device"},
                {"expires_in", 1800}, {"interval", 5}});
  login(Platform::YouTube);
  // The secret is not part of the first request; it first appears in the poll below. The field is
  // also called scope, not scopes as for Twitch.
  EXPECT_EQ(h.requests[0].body, "client_id=gid&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fyoutube");
  EXPECT_EQ(h.opened, std::vector<std::string>{"https://www.google.com/device"});

  // The status is 428 here and 400 for Twitch, yet both leave the flow running: the text
  // authorization_pending decides, not the number.
  h.expect("POST", "http://oauth.test/token", 428, Json{{"error", "authorization_pending"}});
  at(5s, t0);
  EXPECT_EQ(h.requests.back().body,
            std::string("client_id=gid&client_secret=gsecret&device_code=gdev&grant_type=") + DEVICE_GRANT);
  EXPECT_TRUE(st.youtube.flow);

  h.expect("POST", "http://oauth.test/token", 200, Json{{"access_token", "ya29"}, {"refresh_token", "1//r"}});
  h.expect("GET", "http://yt.test/youtube/v3/channels?part=snippet&mine=true", 200,
           Json{{"items", {{{"id", "UC1"}, {"snippet", {{"title", "My Channel"}}}}}}});
  at(10s, t0);
  EXPECT_EQ(h.requests.back().headers, (Headers{{"Authorization", "Bearer ya29"}}));
  // The YouTube entry also records the client ID the tokens were obtained with, which the Twitch
  // entry does not have.
  EXPECT_EQ(h.tokens_file["youtube"], Json({{"access", "ya29"}, {"clientId", "gid"}, {"refresh", "1//r"},
                                            {"userId", "UC1"}, {"userName", "My Channel"}}));
  EXPECT_EQ(h.payloads("host", "live-auth").back()["youtube"]["user"], "My Channel");
}

TEST_F(LoginTest, PollAnswers) {
  // A pending answer or a failed request keeps the flow and sets no error. Any other refusal here
  // ends it: access_denied has a text of its own, another code is quoted in brackets, and a body
  // that isn't JSON falls back to the HTTP status.
  struct Case {
    const char* name;
    std::optional<int> status;  // none: the request itself fails
    Json body;
    bool flow_stays;
    Json error;
    std::optional<std::string> err_line;
  } cases[] = {
      {"pending in message", 400, {{"message", "authorization_pending"}}, true, nullptr, {}},
      {"pending in error", 400, {{"error", "authorization_pending"}}, true, nullptr, {}},
      {"denied", 400, {{"error", "access_denied"}}, false, "許可されませんでした", {}},
      {"other code", 400, {{"error", "expired_token"}}, false, "ログインできません（expired_token）", {}},
      {"no json", 502, "gateway", false, "ログインできません（HTTP 502）", {}},
      {"curl failed", std::nullopt, nullptr, true, nullptr, "ferntile: Twitch: 送れませんでした（timed out）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own harness and state, so a flow that one case leaves running cannot be
    // polled in the next.
    Harness hh;
    live::State s = hh.state();
    live::apply_config(s, config());
    hh.expect("POST", "http://id.test/oauth2/device", 200, device_reply());
    live::start_login(s, Platform::Twitch);
    hh.sent.clear();
    if (c.status) {
      // A string body is sent raw. Dumping it would put quotes round gateway and turn it into
      // valid JSON, and the "no json" case would no longer test what it says.
      hh.expect("POST", "http://id.test/oauth2/token", *c.status,
                c.body.is_string() ? c.body.get<std::string>() : rt::dump(c.body));
    } else {
      hh.expect_failure("POST", "http://id.test/oauth2/token", "送れませんでした（timed out）");
    }
    // 5 s is the interval from device_reply(), so exactly one poll falls due.
    hh.now += 5s;
    live::step(s, std::nullopt);
    EXPECT_EQ(s.twitch.flow.has_value(), c.flow_stays);
    EXPECT_EQ(live::auth_json(s.twitch)["error"], c.error);
    // The host hears of a poll only when it ended the flow. A failed request shows up as a line in
    // hh.err instead.
    EXPECT_EQ(hh.payloads("host", "live-auth").size(), c.flow_stays ? 0u : 1u);
    if (c.err_line) {
      EXPECT_EQ(hh.err, std::vector<std::string>{*c.err_line});
    } else {
      EXPECT_TRUE(hh.err.empty());
    }
    EXPECT_FALSE(s.twitch.tokens);
  }
}

TEST_F(LoginTest, SlowDownTwiceWaitsTenSecondsLongerCountedFromTheAnswer) {
  Clock::time_point t0 = h.now;
  start_twitch();
  // The first answer takes 2 s to come: the next poll is 10 s after it.
  h.expect("POST", "http://id.test/oauth2/token", 400, Json{{"message", "slow_down"}}, 2s);
  // The poll goes out at 5 s and its answer arrives at 7 s. slow_down adds 5 s to the interval, 5
  // + 5 = 10, so the next poll is due at 7 + 10 = 17 s.
  at(5s, t0);
  EXPECT_EQ(st.twitch.flow->interval, 10s);
  // One second early: the count of 2 is the device request and the first poll. Had the wait been
  // counted from the sending, a poll would have gone out at 15 s.
  at(16s, t0);
  EXPECT_EQ(h.requests.size(), 2u);
  h.expect("POST", "http://id.test/oauth2/token", 400, Json{{"message", "slow_down"}});
  at(17s, t0);
  // The second slow_down adds another 5 s. This answer takes no time, so the next poll is due at
  // 17 + 15 = 32 s.
  EXPECT_EQ(st.twitch.flow->interval, 15s);
  at(31s, t0);
  EXPECT_EQ(h.requests.size(), 3u);
  h.expect("POST", "http://id.test/oauth2/token", 400, Json{{"message", "authorization_pending"}});
  at(32s, t0);
  // Pending keeps the grown interval.
  at(46s, t0);
  EXPECT_EQ(h.requests.size(), 4u);
  h.expect("POST", "http://id.test/oauth2/token", 400, Json{{"message", "authorization_pending"}});
  // 32 + 15 = 47 s: the wait is still 15 s after a pending answer, and 46 s above was too early.
  at(47s, t0);
  EXPECT_TRUE(h.script_done());
}

TEST_F(LoginTest, ExpiredCodeEndsTheFlowWithoutARequest) {
  Clock::time_point t0 = h.now;
  // The code expires at 7 s, before the first poll at 10 s. That pass therefore finds the deadline
  // gone by and must end the flow without asking for a token; the one request counted is the
  // device request.
  start_twitch({{"expires_in", 7}, {"interval", 10}});
  at(10s, t0);
  EXPECT_EQ(h.requests.size(), 1u);
  EXPECT_FALSE(st.twitch.flow);
  EXPECT_EQ(st.twitch.error, "コードの期限が切れました。もう一度ログインしてください");
  // h.sent is not cleared after the start, so the single payload also shows that starting a login
  // sends the host none.
  EXPECT_EQ(h.payloads("host", "live-auth").size(), 1u);
}

TEST_F(LoginTest, IntervalAndLifetimeOfTheCode) {
  // Only a JSON integer of zero or more is taken; a missing, negative, fractional or text value
  // gives 5 s and 600 s. Even 60.0 counts as fractional. The interval is then held within 1 to
  // 3600 s and the lifetime within 0 to 86400 s, so 0 becomes 1 s for the interval but stays 0 s
  // for the lifetime. The largest 64-bit value must end at the upper limit, not wrap to a negative
  // number.
  struct Case {
    Json interval;
    Json expires;
    std::chrono::seconds want_interval;
    std::chrono::seconds want_life;
  } cases[] = {
      {nullptr, nullptr, 5s, 600s},
      {0, 10, 1s, 10s},
      {3, 0, 3s, 0s},
      {-4, -1, 5s, 600s},
      {2.5, 60.0, 5s, 600s},
      {"7", "60", 5s, 600s},
      {3601, 86401, 3600s, 86400s},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), 3600s, 86400s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(rt::dump(c.interval) + " " + rt::dump(c.expires));
    Json r = device_reply();
    // Both fields are removed first, so a null in the table means that the field is absent, not
    // that it is sent as null.
    r.erase("interval");
    r.erase("expires_in");
    if (!c.interval.is_null()) {
      r["interval"] = c.interval;
    }
    if (!c.expires.is_null()) {
      r["expires_in"] = c.expires;
    }
    h.expect("POST", "http://id.test/oauth2/device", 200, r);
    // All cases share one state: a successful start replaces the flow left by the case before.
    live::start_login(st, Platform::Twitch);
    ASSERT_TRUE(st.twitch.flow);
    EXPECT_EQ(st.twitch.flow->interval, c.want_interval);
    // The first poll comes a full interval after the start, not at once.
    EXPECT_EQ(st.twitch.flow->next_poll - h.now, c.want_interval);
    EXPECT_EQ(st.twitch.flow->deadline - h.now, c.want_life);
  }
}

TEST_F(LoginTest, OnlyAnHttpsAddressIsOpened) {
  struct Case {
    Json uri;
    bool ok;
  } cases[] = {
      {"https://www.twitch.tv/activate?x=1", true},
      {"https://例え.jp/パス", true},
      {"file:///etc/passwd", false},
      {"http://www.twitch.tv/activate", false},
      {"HTTPS://www.twitch.tv/activate", false},
      {"/activate", false},
      {"https://", false},
      {"https://a b", false},
      {"https://a\tb", false},
      {"https://a\x01z", false},
      {"https://a\x7fz", false},
      {"https://a\u00a0b", false},
      {"https://a\u0085b", false},
      {"https://a\u3000b", false},
      {"", false},
      {5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(rt::dump(c.uri));
    // A fresh state is needed per case, because a failed start keeps an earlier flow: with a
    // shared state, the flow of an accepted address would still be there when a refused one is
    // checked.
    Harness hh;
    live::State s = hh.state();
    live::apply_config(s, config());
    hh.expect("POST", "http://id.test/oauth2/device", 200, device_reply({{"verification_uri", c.uri}}));
    live::start_login(s, Platform::Twitch);
    EXPECT_EQ(s.twitch.flow.has_value(), c.ok);
    EXPECT_EQ(hh.opened.size(), c.ok ? 1u : 0u);
    if (!c.ok) {
      // A refused address gives the same error as an answer with a missing or malformed field.
      EXPECT_EQ(s.twitch.error, "ログインを始められません（返事の形が分かりません）");
    }
  }
}

TEST_F(LoginTest, AFailedStartKeepsTheEarlierFlowAndTheLogin) {
  st.twitch.tokens = live::Tokens{"old", "r", "1", "N"};
  start_twitch();
  // An empty device_code makes the whole answer unusable, although its address would be fine to
  // open.
  h.expect("POST", "http://id.test/oauth2/device", 200, device_reply({{"device_code", ""}}));
  login(Platform::Twitch);
  EXPECT_EQ(st.twitch.flow->device_code, "dev-secret");
  EXPECT_EQ(st.twitch.error, "ログインを始められません（返事の形が分かりません）");
  h.expect("POST", "http://id.test/oauth2/device", 400, Json{{"status", 400}, {"message", "invalid client"}});
  login(Platform::Twitch);
  EXPECT_EQ(st.twitch.error, "ログインを始められません（invalid client）");
  // When the request itself fails, its text is shown as it is, without the "cannot start" wording
  // that the two refused answers get.
  h.expect_failure("POST", "http://id.test/oauth2/device", "送れませんでした（refused）");
  login(Platform::Twitch);
  EXPECT_EQ(st.twitch.error, "送れませんでした（refused）");
  EXPECT_EQ(st.twitch.flow->device_code, "dev-secret");
  EXPECT_EQ(st.twitch.tokens->access, "old");
  // The one opened page belongs to the first start; the three failed ones opened nothing.
  EXPECT_EQ(h.opened.size(), 1u);
}

TEST_F(LoginTest, UnavailableServicesSendNothing) {
  // An empty config has no client IDs, so both services become unavailable and the logins must
  // stop before any request.
  live::apply_config(st, Json::object());
  login(Platform::Twitch, 1);
  login(Platform::YouTube, 2);
  EXPECT_TRUE(h.requests.empty());
  // The second reply still holds the Twitch error from the first login: a reply covers both
  // services, and an error stays with its service.
  EXPECT_EQ(h.lines[1]["body"]["twitch"]["error"], "Twitch のクライアント ID を入れてください");
  EXPECT_EQ(h.lines[1]["body"]["twitch"]["available"], false);
  EXPECT_EQ(h.lines[1]["body"]["youtube"]["error"], "YouTube のクライアント ID とシークレットを入れてください");
}

TEST_F(LoginTest, LookupFailuresEndTheFlowAndKeepEarlierTokens) {
  struct Case {
    Platform p;
    int status;
    Json body;
    const char* error;
  } cases[] = {
      {Platform::Twitch, 401, {{"message", "invalid token"}}, "ユーザーを読めません（invalid token）"},
      {Platform::Twitch, 200, {{"data", Json::array()}}, "ユーザーを読めません（HTTP 200）"},
      {Platform::YouTube, 200, {{"items", Json::array()}}, "この Google アカウントには YouTube のチャンネルがありません"},
      {Platform::YouTube, 200, {{"pageInfo", {{"totalResults", 0}}}},
       "この Google アカウントには YouTube のチャンネルがありません"},
      {Platform::YouTube, 403, {{"error", {{"message", "quota"}}}}, "チャンネルを読めません（quota）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Harness hh;
    live::State s = hh.state();
    live::apply_config(s, config());
    live::Service& svc = s.service(c.p);
    svc.tokens = live::Tokens{"earlier", "r", "1", "Earlier"};
    bool tw = c.p == Platform::Twitch;
    // The YouTube cases get verification_uri from device_reply() and still start, so that service
    // accepts either spelling of the field.
    hh.expect("POST", tw ? "http://id.test/oauth2/device" : "http://oauth.test/device/code", 200, device_reply());
    live::start_login(s, c.p);
    hh.sent.clear();
    hh.expect("POST", tw ? "http://id.test/oauth2/token" : "http://oauth.test/token", 200,
              Json{{"access_token", "new"}});
    hh.expect("GET", tw ? "http://helix.test/helix/users" : "http://yt.test/youtube/v3/channels?part=snippet&mine=true",
              c.status, c.body);
    hh.now += 5s;
    live::step(s, std::nullopt);
    EXPECT_FALSE(svc.flow);
    EXPECT_EQ(svc.error, c.error);
    // The new token is stored only after the user has been read, so the earlier login survives a
    // failed lookup.
    EXPECT_EQ(svc.tokens->access, "earlier");
    EXPECT_EQ(hh.payloads("host", "live-auth").size(), 1u);
  }
}

TEST(ErrorText, FirstTextWins) {
  // The order is error.message, then message, then error as text, then the HTTP status. A value
  // that isn't text is passed over, but an empty text counts and wins. error_description is not
  // used, even when nothing else is left.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"error":{"message":"inner"},"message":"top"})", "inner"},
      {R"({"error":{"code":403},"message":"top"})", "top"},
      {R"({"error":{"message":7},"error_description":"d"})", "HTTP 418"},
      {R"({"message":"","error":"x"})", ""},
      {R"({"message":5,"error":"code"})", "code"},
      {R"({"error":"access_denied","error_description":"no"})", "access_denied"},
      {R"(["message"])", "HTTP 418"},
      {"<html>teapot</html>", "HTTP 418"},
      {"", "HTTP 418"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(live::error_text(HttpReply{418, c.body}), c.want) << c.body;
  }
}

TEST_F(LoginTest, Routes) {
  // The lambda empties h.lines first, so the reply it returns belongs to this call, and it demands
  // exactly one. Returning null when there is none avoids reading past the end of an empty list.
  auto call = [&](std::string method, std::string op, Json body, Json req = 9) {
    h.lines.clear();
    live::handle(st, ExtApi{std::move(method), std::move(op), req, std::move(body)});
    EXPECT_EQ(h.lines.size(), 1u);
    return h.lines.empty() ? Json() : h.lines[0];
  };
  Json status = call("GET", "status", nullptr, "r");
  EXPECT_EQ(status["reqId"], "r");
  EXPECT_EQ(status["status"], 200);
  EXPECT_EQ(status["body"], live::auth_payload(st));
  EXPECT_EQ(status["body"]["kind"], "live-auth");
  // status ignores the service in its body, and a null reqId is echoed as null.
  EXPECT_EQ(call("GET", "status", {{"service", "nope"}}, nullptr)["reqId"], nullptr);

  Json open = call("POST", "open", {{"service", "twitch"}});
  EXPECT_EQ(open["status"], 400);
  EXPECT_EQ(open["body"], Json({{"error", "ログインの途中ではありません"}}));
  start_twitch();
  open = call("POST", "open", {{"service", "twitch"}});
  EXPECT_EQ(open["body"], Json({{"ok", true}}));
  // The login opened the page once and the open route opens it again.
  EXPECT_EQ(h.opened.size(), 2u);

  // Method, operation and service must match exactly, case included: post, Twitch and login/ are
  // all unknown. A known operation with the wrong method is also a 404.
  for (auto [method, op, service] : std::vector<std::tuple<const char*, const char*, Json>>{
           {"POST", "status", "twitch"},
           {"GET", "login", "twitch"},
           {"post", "login", "twitch"},
           {"POST", "login", "Twitch"},
           {"POST", "login", nullptr},
           {"POST", "", "twitch"},
           {"", "status", nullptr},
           {"POST", "login/", "twitch"}}) {
    Json r = call(method, op, {{"service", service}});
    EXPECT_EQ(r["status"], 404) << method << " " << op;
    EXPECT_EQ(r["body"], Json({{"error", "not found"}}));
  }
  // The count is still the one device request, so none of the refused calls started a login.
  EXPECT_EQ(h.requests.size(), 1u);
}

TEST_F(LoginTest, LogoutForgetsTokensFlowAndFigures) {
  st.youtube.tokens = live::Tokens{"a", "r", "UC", "Chan"};
  st.youtube.stats = {{"live", false}, {"subscribers", 3}, {"viewers", 0}};
  st.youtube.error = "old";
  live::handle(st, ExtApi{"POST", "logout", 3, {{"service", "youtube"}}});
  // Logging out is local: no request goes to the service.
  EXPECT_TRUE(h.requests.empty());
  EXPECT_FALSE(st.youtube.tokens);
  EXPECT_EQ(h.tokens_file, Json({{"twitch", nullptr}, {"youtube", nullptr}}));
  // The phones get null for the service, which takes its old figures off their cells.
  EXPECT_EQ(h.payloads("mobiles", "live"), std::vector<Json>{Json({{"kind", "live"}, {"twitch", nullptr}, {"youtube", nullptr}})});
  EXPECT_EQ(h.lines[0]["body"]["youtube"], Json({{"available", true}, {"code", nullptr}, {"error", nullptr},
                                                 {"uri", nullptr}, {"user", nullptr}}));
}

TEST_F(LoginTest, AFailedTokenSaveIsReportedAndTheLoginKept) {
  start_twitch();
  h.fail_writes = true;
  h.expect("POST", "http://id.test/oauth2/token", 200, Json{{"access_token", "a"}});
  h.expect("GET", "http://helix.test/helix/users", 200, Json{{"data", {{{"id", "1"}}}}});
  // The clock has not moved since the start, so h.now still serves as the starting point.
  at(5s, h.now);
  // A user without a display_name is accepted, with an empty name.
  EXPECT_EQ(st.twitch.tokens->user_name, "");
  EXPECT_EQ(h.err, std::vector<std::string>{"ferntile: ログイン情報を保存できません: 設定を保存できません（No space left on device）"});
}

TEST(Tokens, LoadTakesTextFieldsOnly) {
  // This test has no fixture, because the token file must be filled before h.state() reads it.
  Harness h;
  h.tokens_file = {{"twitch", {{"access", "a"}, {"refresh", 5}, {"userId", "7"}}},
                   {"youtube", {{"access", 1}, {"clientId", "c"}}}};
  live::State st = h.state();
  ASSERT_TRUE(st.twitch.tokens);
  EXPECT_EQ(st.twitch.tokens->refresh, "");
  EXPECT_EQ(st.twitch.tokens->user_id, "7");
  // An access value that isn't text means no login at all, whereas a bad refresh value just
  // becomes empty. The client ID is read even without a login.
  EXPECT_FALSE(st.youtube.tokens);
  EXPECT_EQ(st.youtube_token_client, "c");
  EXPECT_FALSE(st.twitch.available);
  EXPECT_FALSE(st.youtube.available);
  // A file that isn't an object loads as one with no logins.
  h.tokens_file = "not an object";
  live::State empty = h.state();
  EXPECT_FALSE(empty.twitch.tokens);
}

}  // namespace
}  // namespace livetest
