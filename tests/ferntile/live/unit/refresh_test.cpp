// Authorised calls: the Bearer token, one refresh on 401, the expired login.
#include "harness.h"

namespace livetest {
namespace {

using live::Platform;

constexpr const char* CLIP = "http://helix.test/helix/clips?broadcaster_id=u1";
constexpr const char* TWITCH_TOKEN = "http://id.test/oauth2/token";

struct RefreshTest : ::testing::Test {
  Harness h;
  // The lambda runs while the members are being initialised, after h. It fills the token file
  // before h.state() reads it; doing this in SetUp would be too late.
  live::State st = [this] {
    h.tokens_file = {{"twitch", stored()}, {"youtube", stored("yacc", "yref")}};
    h.tokens_file["youtube"]["clientId"] = "gid";
    return h.state();
  }();
  void SetUp() override {
    live::apply_config(st, config());
    h.sent.clear();
  }
  // The call has no body, and the tests below use it to drive the refresh: what they script for
  // CLIP and TWITCH_TOKEN decides the outcome.
  rt::Result<Json> clip() { return live::api_call(st, Platform::Twitch, "POST", CLIP, std::nullopt); }
};

TEST_F(RefreshTest, ACallCarriesTheTokenAndAJsonBody) {
  h.expect("POST", "http://helix.test/helix/streams/markers", 200, Json{{"data", Json::array()}});
  auto r = live::api_call(st, Platform::Twitch, "POST", "http://helix.test/helix/streams/markers",
                          Json{{"user_id", "u1"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Json({{"data", Json::array()}}));
  // Content-Type is sent because there is a body; the DELETE below has none and goes without it.
  // Client-Id is sent to Twitch but not to YouTube.
  EXPECT_EQ(h.requests[0].headers, (Headers{{"Authorization", "Bearer acc"},
                                            {"Client-Id", "abc123"},
                                            {"Content-Type", "application/json"}}));
  EXPECT_EQ(h.requests[0].body, R"({"user_id":"u1"})");
  // An empty 204 is a success with null.
  h.expect("DELETE", "http://yt.test/x", 204, "");
  auto empty = live::api_call(st, Platform::YouTube, "DELETE", "http://yt.test/x", std::nullopt);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, nullptr);
  EXPECT_EQ(h.requests[1].headers, (Headers{{"Authorization", "Bearer yacc"}}));
}

TEST_F(RefreshTest, A401IsRefreshedOnceAndRepeatedWithTheNewToken) {
  h.expect("POST", CLIP, 401, Json{{"message", "Invalid OAuth token"}});
  h.expect("POST", TWITCH_TOKEN, 200, Json{{"access_token", "acc2"}, {"refresh_token", "ref2"}});
  h.expect("POST", CLIP, 202, Json{{"data", {{{"id", "clip1"}}}}});
  // One call makes three requests: the refused one, the refresh, and the same request again with
  // acc2.
  ASSERT_TRUE(clip());
  // The Twitch refresh sends no client secret, unlike the YouTube one in the next test.
  EXPECT_EQ(h.requests[1].body, "client_id=abc123&grant_type=refresh_token&refresh_token=ref");
  EXPECT_EQ(h.requests[1].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(h.requests[2].header("Authorization"), "Bearer acc2");
  // Both tokens are replaced and saved while the user's ID and name stay.
  EXPECT_EQ(h.tokens_file["twitch"], Json({{"access", "acc2"}, {"refresh", "ref2"}, {"userId", "u1"},
                                           {"userName", "Name"}}));
  EXPECT_EQ(h.tokens_file["youtube"]["access"], "yacc");
  // A refresh that works is silent: nobody is told.
  EXPECT_TRUE(h.sent.empty());
}

TEST_F(RefreshTest, YouTubeRefreshSendsTheGoogleClientAndKeepsAMissingRefreshToken) {
  const std::string url = "http://yt.test/youtube/v3/channels?part=statistics&mine=true";
  h.expect("GET", url, 401, Json{{"error", {{"code", 401}, {"message", "Invalid Credentials"}}}});
  // This answer has no refresh_token, so the stored yref must be kept. Writing an empty one would
  // leave nothing to refresh with next time.
  h.expect("POST", "http://oauth.test/token", 200, Json{{"access_token", "yacc2"}, {"expires_in", 3599}});
  h.expect("GET", url, 200, Json{{"items", Json::array()}});
  ASSERT_TRUE(live::api_call(st, Platform::YouTube, "GET", url, std::nullopt));
  EXPECT_EQ(h.requests[1].body, "client_id=gid&client_secret=gsecret&grant_type=refresh_token&refresh_token=yref");
  EXPECT_EQ(h.tokens_file["youtube"], Json({{"access", "yacc2"}, {"clientId", "gid"}, {"refresh", "yref"},
                                            {"userId", "u1"}, {"userName", "Name"}}));
}

TEST_F(RefreshTest, ARefreshWithoutAnAccessTokenFailsAndKeepsTheTokens) {
  // A 200 without a usable access token is a failure but not a refusal, so the login stays. In the
  // second body ref2 must not be taken over alone. The loop can reuse one state because each round
  // leaves the tokens as they were.
  for (Json body : {Json::object(), Json{{"access_token", ""}, {"refresh_token", "ref2"}}, Json("junk")}) {
    SCOPED_TRACE(rt::dump(body));
    h.expect("POST", CLIP, 401, "");
    h.expect("POST", TWITCH_TOKEN, 200, body);
    auto r = clip();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Twitch: 返事の形が分かりません");
    EXPECT_EQ(st.twitch.tokens->access, "acc");
    EXPECT_EQ(st.twitch.tokens->refresh, "ref");
    EXPECT_EQ(h.token_writes, 0);
    EXPECT_TRUE(h.script_done());
  }
}

TEST_F(RefreshTest, ARefusedRefreshEndsTheLogin) {
  h.expect("POST", CLIP, 401, "");
  h.expect("POST", TWITCH_TOKEN, 400, Json{{"status", 400}, {"message", "Invalid refresh token"}});
  auto r = clip();
  ASSERT_FALSE(r);
  // There are two texts for one event: the caller's message points to the settings screen on the
  // PC, while the host's payload below just asks for a new login.
  EXPECT_EQ(r.error().message, "Twitch のログインが切れました（PC の設定画面でログインし直してください）");
  EXPECT_FALSE(st.twitch.tokens);
  EXPECT_EQ(h.tokens_file["twitch"], nullptr);
  // Only the refused service is cleared; the other login stays in the file.
  EXPECT_EQ(h.tokens_file["youtube"]["access"], "yacc");
  auto auth = h.payloads("host", "live-auth");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0]["twitch"]["user"], nullptr);
  EXPECT_EQ(auth[0]["twitch"]["error"], "Twitch のログインが切れました。ログインし直してください");
  // Then the service is logged out: no request at all.
  auto again = clip();
  EXPECT_EQ(again.error().message, "Twitch にログインしていません（PC の設定画面でログインしてください）");
  // The two requests are the first call and its refresh. The second call stopped before sending
  // anything.
  EXPECT_EQ(h.requests.size(), 2u);
}

TEST_F(RefreshTest, A401AfterTheRefreshFailsWithoutASecondRefresh) {
  h.expect("POST", CLIP, 401, "");
  h.expect("POST", TWITCH_TOKEN, 200, Json{{"access_token", "acc2"}});
  h.expect("POST", CLIP, 401, Json{{"error", "Unauthorized"}, {"status", 401}, {"message", "Missing scope"}});
  auto r = clip();
  // The repeated call's 401 is reported like any other failure, and its message wins over the
  // error text Unauthorized.
  EXPECT_EQ(r.error().message, "Twitch: Missing scope");
  EXPECT_TRUE(h.script_done());
  // The refreshed token is kept although the repeated call failed: the service did accept the
  // refresh.
  EXPECT_EQ(st.twitch.tokens->access, "acc2");
}

TEST_F(RefreshTest, OtherFailures) {
  // Only a 401 leads to a refresh; a 403 is reported at once with the service's name in front.
  h.expect("POST", CLIP, 403, Json{{"message", "forbidden"}});
  EXPECT_EQ(clip().error().message, "Twitch: forbidden");
  h.expect_failure("POST", CLIP, "送れませんでした（Connection refused）");
  EXPECT_EQ(clip().error().message, "送れませんでした（Connection refused）");
  h.expect("POST", CLIP, 401, "");
  // A refresh that could not be sent says nothing about the login, so the tokens stay and a later
  // call can try again.
  h.expect_failure("POST", TWITCH_TOKEN, "送れませんでした");
  EXPECT_EQ(clip().error().message, "送れませんでした");
  EXPECT_EQ(st.twitch.tokens->access, "acc");
  // With no refresh token the 401 ends the call without a request to the token address. The stored
  // tokens are kept even so.
  st.twitch.tokens->refresh = "";
  h.expect("POST", CLIP, 401, "");
  EXPECT_EQ(clip().error().message, "ログインし直してください");
  EXPECT_TRUE(st.twitch.tokens);
  EXPECT_TRUE(h.script_done());
}

}  // namespace
}  // namespace livetest
