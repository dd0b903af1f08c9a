// Every Twitch and YouTube action: its requests and what the phone is told.
#include "harness.h"

namespace livetest {
namespace {

// One request that the action must make, together with the reply it gets. Rows that leave out the
// status and reply get 200 and an empty object.
struct Call {
  std::string method;
  std::string url;
  Json body;  // the request body sent; null: none
  int status = 200;
  Json reply = Json::object();
};

// One row of a table: the action, its requests in order, and the outcome on the phone and on
// standard error. An error row must have a toast, because the expected error line is built from
// that text.
struct Case {
  const char* name;
  Json action;
  std::vector<Call> calls;
  Json toast;  // null: nothing sent to the phone
  bool error = false;  // also written to standard error
};

constexpr const char* H = "http://helix.test/helix";
constexpr const char* Y = "http://yt.test/youtube/v3";
// Written out in full because the harness compares addresses as plain text, including the order of
// the query parameters.
const std::string ACTIVE = std::string(Y) + "/liveBroadcasts?part=id,snippet&broadcastStatus=active&broadcastType=all";

// Keys in `more` are added to the action and would replace kind or op if they had the same name.
Json tw(const char* op, Json more = Json::object()) {
  Json a = {{"kind", "twitch"}, {"op", op}};
  a.update(more);
  return a;
}
Json yt(const char* op, Json more = Json::object()) {
  Json a = {{"kind", "youtube"}, {"op", op}};
  a.update(more);
  return a;
}

// A lookup reply with a single broadcast. A title change must send its id, BC1, back.
Json broadcast(Json snippet) { return {{"items", {{{"id", "BC1"}, {"snippet", std::move(snippet)}}}}}; }

// Each case gets a new harness and state, so nothing carries over from one row to the next. Both
// services are logged in and configured; the action is then run for one phone, and its requests,
// toast and error line are compared with the row.
void run_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.tokens_file = {{"twitch", stored("acc", "ref")}, {"youtube", stored("yacc", "yref")}};
    // Replaces the "u1" from stored(), so this is the number that shows up as broadcaster_id in
    // the addresses and bodies below.
    h.tokens_file["twitch"]["userId"] = "123";
    // Must equal the client id in config(). With another id, or none, apply_config would drop the
    // YouTube login and the YouTube rows would end as logged out.
    h.tokens_file["youtube"]["clientId"] = "gid";
    live::State st = h.state();
    live::apply_config(st, config());
    // Applying the configuration sends the login state. It is cleared away so that only what the
    // action itself sends is compared.
    h.sent.clear();
    // The whole script is laid down before the action runs, because the harness answers during the
    // call. It also checks each method and address against the entry it takes.
    for (const Call& call : c.calls) {
      h.expect(call.method, call.url, call.status, call.reply);
    }
    live::run_action(st, c.action, "phone-1");
    // Catches scripted requests that were never made, and keeps the index below within range. A
    // failure here leaves the function, so the later rows of the table are not run.
    ASSERT_EQ(h.requests.size(), c.calls.size());
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      const Request& r = h.requests[i];
      // A request without a body must not announce a content type either.
      if (c.calls[i].body.is_null()) {
        EXPECT_EQ(r.body, "") << i;
        EXPECT_EQ(r.header("Content-Type"), "<none>") << i;
      } else {
        // Compared as parsed JSON, so the spacing of the text does not matter.
        EXPECT_EQ(rt::parse_or_discarded(r.body), c.calls[i].body) << i;
        EXPECT_EQ(r.header("Content-Type"), "application/json") << i;
      }
    }
    if (c.toast.is_null()) {
      EXPECT_TRUE(h.sent.empty());
    } else {
      // The whole list is compared: exactly one message, addressed to the phone that pressed, and
      // nothing to the other phones or the desktop page.
      EXPECT_EQ(h.sent, std::vector<Json>{Json({{"to", "phone-1"}, {"payload", {{"kind", "toast"}, {"text", c.toast}}}})});
    }
    if (c.error) {
      // The same text goes to the phone and to standard error; the prefix comes from the harness's
      // log_error.
      EXPECT_EQ(h.err, std::vector<std::string>{"ferntile: " + c.toast.get<std::string>()});
    } else {
      EXPECT_TRUE(h.err.empty());
    }
  }
}

TEST(LiveActions, Twitch) {
  std::string ad = std::string(H) + "/channels/commercial";
  std::string channels = std::string(H) + "/channels?broadcaster_id=123";
  // A chat message can be refused with status 200: only is_sent being the boolean false counts as
  // dropped, so a reply with 0 passes in silence. A category takes two calls, a search by name and
  // then a change using the id found; "Nope&x" must be sent as "Nope%26x", or the "&" would begin
  // a new parameter. Actions of another kind do nothing, whereas an unknown op of a known kind is
  // reported.
  run_cases({
      {"ad default", tw("ad"), {{"POST", ad, {{"broadcaster_id", "123"}, {"length", 30}}}}, "広告を 30 秒流します"},
      {"ad short", tw("ad", {{"length", 10}}), {{"POST", ad, {{"broadcaster_id", "123"}, {"length", 30}}}}, "広告を 30 秒流します"},
      {"ad long", tw("ad", {{"length", 600}}), {{"POST", ad, {{"broadcaster_id", "123"}, {"length", 180}}}}, "広告を 180 秒流します"},
      {"ad 90", tw("ad", {{"length", 90}}), {{"POST", ad, {{"broadcaster_id", "123"}, {"length", 90}}}}, "広告を 90 秒流します"},
      {"ad fraction", tw("ad", {{"length", 90.5}}), {{"POST", ad, {{"broadcaster_id", "123"}, {"length", 30}}}}, "広告を 30 秒流します"},
      {"ad negative", tw("ad", {{"length", -90}}), {{"POST", ad, {{"broadcaster_id", "123"}, {"length", 30}}}}, "広告を 30 秒流します"},
      {"ad huge", tw("ad", {{"length", std::numeric_limits<std::uint64_t>::max()}}), {{"POST", ad, {{"broadcaster_id", "123"}, {"length", 180}}}}, "広告を 180 秒流します"},
      {"ad refused", tw("ad"), {{"POST", ad, {{"broadcaster_id", "123"}, {"length", 30}}, 400, {{"message", "channel not live"}}}}, "Twitch: channel not live", true},
      {"chat", tw("chat", {{"message", "  hello  "}}),
       {{"POST", std::string(H) + "/chat/messages", {{"broadcaster_id", "123"}, {"sender_id", "123"}, {"message", "hello"}},
         200, {{"data", {{{"message_id", "m"}, {"is_sent", true}}}}}}},
       nullptr},
      {"chat dropped", tw("chat", {{"message", "x"}}),
       {{"POST", std::string(H) + "/chat/messages", {{"broadcaster_id", "123"}, {"sender_id", "123"}, {"message", "x"}},
         200, {{"data", {{{"is_sent", false}, {"drop_reason", {{"code", "msg_duplicate"}, {"message", "duplicate"}}}}}}}}},
       "送れませんでした（duplicate）", true},
      {"chat dropped without reason", tw("chat", {{"message", "x"}}),
       {{"POST", std::string(H) + "/chat/messages", {{"broadcaster_id", "123"}, {"sender_id", "123"}, {"message", "x"}},
         200, {{"data", {{{"is_sent", false}}}}}}},
       "送れませんでした（）", true},
      {"chat is_sent not a boolean", tw("chat", {{"message", "x"}}),
       {{"POST", std::string(H) + "/chat/messages", {{"broadcaster_id", "123"}, {"sender_id", "123"}, {"message", "x"}},
         200, {{"data", {{{"is_sent", 0}}}}}}},
       nullptr},
      {"chat empty", tw("chat", {{"message", " \u3000 "}}), {}, "送る文が空です", true},
      {"clear", tw("clear"), {{"DELETE", std::string(H) + "/moderation/chat?broadcaster_id=123&moderator_id=123", nullptr, 204, ""}}, "チャットを消しました"},
      {"clip", tw("clip"), {{"POST", std::string(H) + "/clips?broadcaster_id=123", nullptr, 202}}, "クリップを作りました"},
      {"title", tw("title", {{"title", " New title "}}), {{"PATCH", channels, {{"title", "New title"}}, 204, ""}}, "タイトルを変えました"},
      {"title empty", tw("title"), {}, "タイトルが空です", true},
      {"marker", tw("marker", {{"description", " here "}}), {{"POST", std::string(H) + "/streams/markers", {{"user_id", "123"}, {"description", "here"}}}}, "マーカーを付けました"},
      {"marker plain", tw("marker", {{"description", "  "}}), {{"POST", std::string(H) + "/streams/markers", {{"user_id", "123"}}}}, "マーカーを付けました"},
      {"category", tw("category", {{"category", " Just Chatting "}}),
       {{"GET", std::string(H) + "/games?name=Just%20Chatting", nullptr, 200, {{"data", {{{"id", "509658"}, {"name", "Just Chatting"}}}}}},
        {"PATCH", channels, {{"game_id", "509658"}}, 204, ""}},
       "カテゴリを「Just Chatting」にしました"},
      {"category unknown", tw("category", {{"category", "Nope&x"}}),
       {{"GET", std::string(H) + "/games?name=Nope%26x", nullptr, 200, {{"data", Json::array()}}}},
       "カテゴリ「Nope&x」が見つかりません", true},
      {"category empty name", tw("category"),
       {{"GET", std::string(H) + "/games?name=", nullptr, 200, {{"data", Json::array()}}}},
       "カテゴリ「」が見つかりません", true},
      {"unknown op", tw("ban"), {}, "知らない操作です: ban", true},
      {"no op", {{"kind", "twitch"}}, {}, "知らない操作です: ", true},
      {"other kind", {{"kind", "obs"}, {"op", "clip"}}, {}, nullptr},
      {"kind not text", {{"kind", 5}, {"op", "clip"}}, {}, nullptr},
  });
}

// Both YouTube actions first look up the active broadcast, since the chat id and the broadcast id
// come from it. An empty text is refused before that lookup, so those rows have no calls.
TEST(LiveActions, YouTube) {
  std::string chat = std::string(Y) + "/liveChat/messages?part=snippet";
  std::string put = std::string(Y) + "/liveBroadcasts?part=snippet";
  // The title change sends the description and start time from the lookup back beside the new
  // title. Fields absent from the lookup are sent as null. A lookup without items, whether an
  // empty list or no list at all, means that no broadcast is running.
  run_cases({
      {"chat", yt("chat", {{"message", " hi "}}),
       {{"GET", ACTIVE, nullptr, 200, broadcast({{"liveChatId", "LC9"}, {"title", "t"}})},
        {"POST", chat, {{"snippet", {{"liveChatId", "LC9"}, {"type", "textMessageEvent"}, {"textMessageDetails", {{"messageText", "hi"}}}}}}}},
       nullptr},
      {"chat without broadcast", yt("chat", {{"message", "hi"}}), {{"GET", ACTIVE, nullptr, 200, {{"items", Json::array()}}}},
       "YouTube でライブ配信をしていません", true},
      {"chat without chat", yt("chat", {{"message", "hi"}}), {{"GET", ACTIVE, nullptr, 200, broadcast({{"title", "t"}})}},
       "ライブチャットがありません", true},
      {"chat empty", yt("chat"), {}, "送る文が空です", true},
      {"chat broadcast lookup fails", yt("chat", {{"message", "hi"}}),
       {{"GET", ACTIVE, nullptr, 403, {{"error", {{"message", "quotaExceeded"}}}}}}, "YouTube: quotaExceeded", true},
      {"title", yt("title", {{"title", "Stream 2"}}),
       {{"GET", ACTIVE, nullptr, 200, broadcast({{"title", "old"}, {"description", "d"}, {"scheduledStartTime", "2024-01-01T00:00:00Z"}})},
        {"PUT", put, {{"id", "BC1"}, {"snippet", {{"title", "Stream 2"}, {"description", "d"}, {"scheduledStartTime", "2024-01-01T00:00:00Z"}}}}}},
       "タイトルを変えました"},
      {"title copies what is missing as null", yt("title", {{"title", "T"}}),
       {{"GET", ACTIVE, nullptr, 200, broadcast({{"title", "old"}})},
        {"PUT", put, {{"id", "BC1"}, {"snippet", {{"title", "T"}, {"description", nullptr}, {"scheduledStartTime", nullptr}}}}}},
       "タイトルを変えました"},
      {"title without broadcast", yt("title", {{"title", "T"}}), {{"GET", ACTIVE, nullptr, 200, Json::object()}},
       "YouTube でライブ配信をしていません", true},
      {"title empty", yt("title", {{"title", ""}}), {}, "タイトルが空です", true},
      {"unknown op", yt("ad"), {}, "知らない操作です: ad", true},
  });
}

// The configuration makes both clients available, so the missing login is what stops each action.
// With no client id the Twitch toast would be a different one.
TEST(LiveActions, LoggedOutRequestsNothing) {
  Harness h;
  live::State st = h.state();
  live::apply_config(st, config());
  h.sent.clear();
  live::run_action(st, tw("clip"), "p");
  live::run_action(st, yt("chat", {{"message", "x"}}), "p");
  // The refusal must come before any network use. Nothing is scripted either, so a request would
  // also fail inside the harness.
  EXPECT_TRUE(h.requests.empty());
  auto toasts = h.payloads("p", "toast");
  // One toast for each action, in the order they were run; the indexes below depend on the count.
  ASSERT_EQ(toasts.size(), 2u);
  EXPECT_EQ(toasts[0]["text"], "Twitch にログインしていません（PC の設定画面でログインしてください）");
  EXPECT_EQ(toasts[1]["text"], "YouTube にログインしていません（PC の設定画面でログインしてください）");
}

}  // namespace
}  // namespace livetest
