// Authorised calls through the real program: refreshes, figures, actions.
#include "live_run.h"

namespace livetest {
namespace {

// The tokens.json of a computer logged in to both services. The YouTube login also names the
// Google client it belongs to, "gid.apps", the id panel_config saves by default. twitch_user
// becomes the user id that the Twitch requests carry.
Json stored_tokens(const std::string& twitch_user = "4242") {
  return {{"twitch", {{"access", "at-old"}, {"refresh", "rt-old"}, {"userId", twitch_user}, {"userName", "Streamer"}}},
          {"youtube", {{"access", "ya-old"}, {"refresh", "yr-old"}, {"userId", "UCchan"}, {"userName", "My Channel"},
                       {"clientId", "gid.apps"}}}};
}

// A program started on a tokens.json written beforehand.
std::unique_ptr<LiveRun> with_tokens(Services& s, const Json& tokens) {
  // The first run is there to create the data directory. Its stub directory is shared with the
  // second run, so it outlives `first`.
  LiveRun first(s);
  first.ft().close_stdin();
  // The exit is awaited before tokens.json is written, so the old process can no longer touch the
  // file and the next one reads it at its start.
  EXPECT_EQ(first.ft().wait_exit(), 0);
  fttest::write_file(first.tokens_path(), tokens.dump(2));
  return std::make_unique<LiveRun>(s, &first);
}

// `more` is merged into the action beside kind and op: cell("twitch", "ad", {{"length", 600}})
// gives {"action": {"kind": "twitch", "op": "ad", "length": 600}}. A member of the same name in
// `more` would win.
Json cell(const char* kind, const char* op, Json more = Json::object()) {
  Json a = {{"kind", kind}, {"op", op}};
  a.update(more);
  return {{"action", a}};
}

// Method, path and query as one string: the key under which the fake both queues its answers and
// finds the requests it has seen. 4242 is the user id from stored_tokens.
constexpr const char* CLIP = "POST /helix/clips?broadcaster_id=4242";

// The rounds build on each other: the access token goes from at-old to at-new to at-3, and the
// last refresh logs the user out. A round moved or removed changes what the later ones expect.
TEST(LiveCalls, RefreshOnceThenRepeatAndTheExpiredLogin) {
  Services s;
  auto run = with_tokens(s, stored_tokens());
  run->start(panel_config({{"clip", cell("twitch", "clip")}}));

  // The two clip answers are used in the order they were queued: the 401 sets off the refresh, the
  // 202 meets the repeated request.
  s.twitch_api.once(CLIP, 401, {{"status", 401}, {"message", "Invalid OAuth token"}});
  s.twitch_auth.once("POST /oauth2/token", 200, {{"access_token", "at-new"}, {"refresh_token", "rt-new"}});
  s.twitch_api.once(CLIP, 202, {{"data", {{{"id", "Clip1"}, {"edit_url", "https://x"}}}}});
  run->press("clip");
  EXPECT_EQ(run->toast(), "クリップを作りました");
  auto clips = s.twitch_api.seen(CLIP);
  // One press makes two clip requests, the refused one with the old token and its repeat with the
  // new one. The user sees a single toast, that of the success.
  ASSERT_EQ(clips.size(), 2u);
  EXPECT_EQ(clips[0].header("Authorization"), "Bearer at-old");
  EXPECT_EQ(clips[1].header("Authorization"), "Bearer at-new");
  EXPECT_EQ(clips[1].header("Client-Id"), TWITCH_ID);
  EXPECT_EQ(s.twitch_auth.seen()[0].body,
            std::string("client_id=") + TWITCH_ID + "&grant_type=refresh_token&refresh_token=rt-old");
  // The refresh token from the answer replaces the stored one on disk, so the next refresh can use
  // it.
  EXPECT_EQ(run->tokens()["twitch"]["refresh"], "rt-new");

  // Without a new refresh token the old one stays.
  s.twitch_api.once(CLIP, 401, Json::object());
  s.twitch_auth.once("POST /oauth2/token", 200, {{"access_token", "at-3"}});
  s.twitch_api.once(CLIP, 202, Json::object());
  run->press("clip");
  EXPECT_EQ(run->toast(), "クリップを作りました");
  // The whole entry is compared: the access token is new, rt-new remains from the round before,
  // and the user's id and name are untouched.
  EXPECT_EQ(run->tokens()["twitch"], Json({{"access", "at-3"}, {"refresh", "rt-new"}, {"userId", "4242"},
                                           {"userName", "Streamer"}}));

  // A refresh answer without an access token: the call fails, the tokens stay.
  s.twitch_api.once(CLIP, 401, Json::object());
  s.twitch_auth.once("POST /oauth2/token", 200, {{"token_type", "bearer"}});
  run->press("clip");
  EXPECT_EQ(run->toast(), "Twitch: 返事の形が分かりません");
  EXPECT_EQ(run->tokens()["twitch"]["access"], "at-3");
  // Two requests from each of the first two presses and one from this: 2 + 2 + 1 = 5. Without a
  // new access token the call is not repeated.
  EXPECT_EQ(s.twitch_api.seen(CLIP).size(), 5u);

  // A refused refresh ends the login.
  s.twitch_api.once(CLIP, 401, Json::object());
  s.twitch_auth.once("POST /oauth2/token", 400, {{"status", 400}, {"message", "Invalid refresh token"}});
  run->press("clip");
  EXPECT_EQ(run->toast(), "Twitch のログインが切れました（PC の設定画面でログインし直してください）");
  // Each live-auth is returned once, in order, so those sent before the login ended are read past
  // until one has an error. A timeout gives null, which ends the loop.
  Json auth = run->auth();
  while (!auth.is_null() && auth["twitch"]["error"].is_null()) {
    auth = run->auth();
  }
  EXPECT_EQ(auth["twitch"]["error"], "Twitch のログインが切れました。ログインし直してください");
  EXPECT_EQ(auth["twitch"]["user"], nullptr);
  // The ended login is stored as null, while the YouTube login beside it stays as it was.
  EXPECT_EQ(run->tokens()["twitch"], nullptr);
  EXPECT_EQ(run->tokens()["youtube"]["access"], "ya-old");
  EXPECT_TRUE(run->ft().wait_for_stderr("ferntile: Twitch のログインが切れました（PC"));

  // Logged out: the toast, and no request.
  std::size_t before = s.twitch_api.seen().size() + s.twitch_auth.seen().size();
  run->press("clip");
  EXPECT_EQ(run->toast(), "Twitch にログインしていません（PC の設定画面でログインしてください）");
  // Both Twitch fakes are counted, so neither the clip call nor an attempt to refresh may have
  // gone out by the time the toast arrives.
  EXPECT_EQ(s.twitch_api.seen().size() + s.twitch_auth.seen().size(), before);
}

TEST(LiveCalls, FiguresOnlyOnceACellShowsThemThenAtOnceInOnePayload) {
  Services s;
  auto run = with_tokens(s, stored_tokens("42 a&b/é"));
  run->start(panel_config({{"clip", cell("twitch", "clip")}}));
  // The live thread has handled both configurations when it answers this.
  EXPECT_EQ(run->call("GET", "status")["body"]["twitch"]["user"], "Streamer");
  // A clip cell shows no figure, so being logged in to both services is not enough to make the
  // program ask for any.
  EXPECT_TRUE(s.twitch_api.seen().empty());
  EXPECT_TRUE(s.youtube_api.seen().empty());

  // The user id as it must appear in a query: the space becomes %20, & becomes %26, / becomes %2F,
  // and é its two UTF-8 bytes %C3%A9. Unescaped, the & would start another parameter.
  const std::string id = "42%20a%26b%2F%C3%A9";
  s.twitch_api.once("GET /helix/streams?user_id=" + id, 200,
                    {{"data", {{{"id", "s1"}, {"type", "live"}, {"viewer_count", 17}}}}, {"pagination", Json::object()}});
  s.twitch_api.once("GET /helix/channels/followers?broadcaster_id=" + id + "&first=1", 200,
                    {{"total", 321}, {"data", Json::array()}});
  s.youtube_api.once("GET /youtube/v3/channels?part=statistics&mine=true", 200,
                     {{"items", {{{"id", "UCchan"}, {"statistics", {{"subscriberCount", "1234"}, {"viewCount", "9"}}}}}}});
  // YouTube's viewers take two requests: this one finds the active broadcast, and its id "bc 1"
  // goes, escaped as bc%201, into the videos request below.
  s.youtube_api.once("GET /youtube/v3/liveBroadcasts?part=id,snippet&broadcastStatus=active&broadcastType=all", 200,
                     {{"items", {{{"id", "bc 1"}, {"snippet", {{"title", "Now"}, {"liveChatId", "LC1"}}}}}}});
  s.youtube_api.once("GET /youtube/v3/videos?part=liveStreamingDetails&id=bc%201", 200,
                     {{"items", {{{"liveStreamingDetails", {{"concurrentViewers", "55"}}}}}}});
  // All five answers are queued before this save, because the new cells make the program ask at
  // once.
  run->save(panel_config({{"v", cell("twitch", "viewers")}, {"s", cell("youtube", "subscribers")}}));
  Json live = run->payload_to("mobiles", "live");
  // YouTube sends its counts as strings, "1234" and "55", and the payload carries them as numbers.
  // The followers are there too, though no cell shows them.
  EXPECT_EQ(live, Json({{"kind", "live"},
                        {"twitch", {{"followers", 321}, {"live", true}, {"viewers", 17}}},
                        {"youtube", {{"live", true}, {"subscribers", 1234}, {"viewers", 55}}}}));
  EXPECT_EQ(s.twitch_api.seen()[0].header("Authorization"), "Bearer at-old");
  EXPECT_EQ(s.youtube_api.seen()[0].header("Authorization"), "Bearer ya-old");
  // One payload for both: nothing more once the thread has moved on.
  run->call("GET", "status");
  EXPECT_EQ(run->count("mobiles", "live"), 1u);

  // A phone's hello gets the figures.
  run->ft().from_phone("phone-9", {{"type", "ext"}, {"ext", "ferntile"}, {"kind", "hello"}});
  EXPECT_EQ(run->payload_to("phone-9", "live"), live);
}

// The numbers in seen()[n] run over all Twitch requests of this test: 0 the ad, 1 the chat
// message, 2 the category search, 3 the channel change. A cell that shows Twitch figures would add
// requests and shift them.
TEST(LiveCalls, ActionsSendTheirRequestsAndToasts) {
  Services s;
  auto run = with_tokens(s, stored_tokens());
  run->start(panel_config({{"ad", cell("twitch", "ad", {{"length", 600}})},
                           {"chat", cell("twitch", "chat", {{"message", " hello chat "}})},
                           {"cat", cell("twitch", "category", {{"category", "Just Chatting"}})},
                           {"ytchat", cell("youtube", "chat", {{"message", "hi"}})},
                           {"ytoff", cell("youtube", "title", {{"title", "New"}})}}));

  s.twitch_api.once("POST /helix/channels/commercial", 200, {{"data", {{{"length", 180}}}}});
  run->press("ad");
  EXPECT_EQ(run->toast(), "広告を 180 秒流します");
  Seen ad = s.twitch_api.seen()[0];
  // The cell asks for 600 seconds, but 180 is what goes out, and the toast names 180 as well.
  EXPECT_EQ(Json::parse(ad.body), Json({{"broadcaster_id", "4242"}, {"length", 180}}));
  EXPECT_EQ(ad.header("Content-Type"), "application/json");

  // A status of 200 does not mean the message was sent: is_sent is false here, and the toast gives
  // the reason from the answer. The cell's " hello chat " goes out without its outer spaces.
  s.twitch_api.once("POST /helix/chat/messages", 200,
                    {{"data", {{{"is_sent", false}, {"drop_reason", {{"code", "x"}, {"message", "too fast"}}}}}}});
  run->press("chat");
  EXPECT_EQ(run->toast(), "送れませんでした（too fast）");
  EXPECT_EQ(Json::parse(s.twitch_api.seen()[1].body),
            Json({{"broadcaster_id", "4242"}, {"sender_id", "4242"}, {"message", "hello chat"}}));

  // A category takes two steps: the name is looked up, then the id found is set on the channel.
  // The toast follows the second, so both requests are there to check.
  s.twitch_api.once("GET /helix/games?name=Just%20Chatting", 200, {{"data", {{{"id", "509658"}}}}});
  s.twitch_api.once("PATCH /helix/channels?broadcaster_id=4242", 204, Json::object());
  run->press("cat");
  EXPECT_EQ(run->toast(), "カテゴリを「Just Chatting」にしました");
  EXPECT_EQ(Json::parse(s.twitch_api.seen()[3].body), Json({{"game_id", "509658"}}));

  const std::string active = "GET /youtube/v3/liveBroadcasts?part=id,snippet&broadcastStatus=active&broadcastType=all";
  s.youtube_api.once(active, 200, {{"items", {{{"id", "BC1"}, {"snippet", {{"liveChatId", "LC1"}}}}}}});
  s.youtube_api.once("POST /youtube/v3/liveChat/messages?part=snippet", 200, {{"id", "m1"}});
  run->press("ytchat");
  // A chat message that succeeds gives no toast to wait for, so the test waits for the request
  // itself.
  auto posted = s.youtube_api.wait_for("POST /youtube/v3/liveChat/messages?part=snippet", 1);
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(Json::parse(posted[0].body),
            Json({{"snippet", {{"liveChatId", "LC1"}, {"type", "textMessageEvent"},
                               {"textMessageDetails", {{"messageText", "hi"}}}}}}));

  // With no active broadcast there is nothing to retitle, and the press ends in a toast that says
  // so.
  s.youtube_api.once(active, 200, {{"items", Json::array()}});
  run->press("ytoff");
  // The chat that succeeded sent no toast: the next one is the title's.
  EXPECT_EQ(run->toast(), "YouTube でライブ配信をしていません");
}

}  // namespace
}  // namespace livetest
