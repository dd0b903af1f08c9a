// Figures on cells: which are polled, when, and what the phones receive.
#include "harness.h"

namespace livetest {
namespace {

using live::Platform;

// This builds the smallest cell that can count: a main action with a kind and an op.
Json cell(const char* kind, const char* op) { return {{"action", {{"kind", kind}, {"op", op}}}}; }

constexpr const char* STREAMS = "http://helix.test/helix/streams?user_id=u1";
constexpr const char* FOLLOWERS = "http://helix.test/helix/channels/followers?broadcaster_id=u1&first=1";
constexpr const char* YT_STATS = "http://yt.test/youtube/v3/channels?part=statistics&mine=true";
constexpr const char* YT_ACTIVE =
    "http://yt.test/youtube/v3/liveBroadcasts?part=id,snippet&broadcastStatus=active&broadcastType=all";

struct StatsTest : ::testing::Test {
  Harness h;
  // Both services are logged in before the state is made, so what a test polls depends on the
  // cells it configures.
  live::State st = [this] {
    h.tokens_file = {{"twitch", stored()}, {"youtube", stored()}};
    h.tokens_file["youtube"]["clientId"] = "gid";
    return h.state();
  }();
  void configure(Json cells) {
    // The config goes through step() and not apply_config(), so that a poll it makes due runs in
    // the same pass.
    live::step(st, live::Config{config("abc123", "gid", "gsecret", std::move(cells))});
  }
  // One Twitch poll is two GETs, and the figures are put together from both answers. Call this
  // before each pass that is expected to poll.
  void twitch_figures(Json stream_data, Json total) {
    h.expect("GET", STREAMS, 200, Json{{"data", std::move(stream_data)}});
    h.expect("GET", FOLLOWERS, 200, Json{{"total", std::move(total)}, {"data", Json::array()}});
  }
};

TEST_F(StatsTest, OnlyAMainActionOfACellCounts) {
  // viewers counts for both services, followers only for Twitch and subscribers only for YouTube.
  // A hold action or a step inside a macro does not count, and a config of the wrong shape shows
  // nothing.
  struct Case {
    const char* name;
    Json config;
    bool twitch;
    bool youtube;
  } cases[] = {
      {"twitch viewers", config("a", "g", "s", {{"c", cell("twitch", "viewers")}}), true, false},
      {"twitch followers", config("a", "g", "s", {{"c", cell("twitch", "followers")}}), true, false},
      {"youtube subscribers", config("a", "g", "s", {{"c", cell("youtube", "subscribers")}}), false, true},
      {"youtube viewers and twitch", config("a", "g", "s", {{"x", cell("youtube", "viewers")}, {"y", cell("twitch", "followers")}}), true, true},
      {"other ops", config("a", "g", "s", {{"c", cell("twitch", "subscribers")}, {"d", cell("youtube", "followers")}}), false, false},
      {"hold action", config("a", "g", "s", {{"c", {{"hold", {{"kind", "twitch"}, {"op", "viewers"}}}}}}), false, false},
      {"macro step", config("a", "g", "s", {{"c", {{"action", {{"kind", "multi"}, {"steps", {{{"kind", "twitch"}, {"op", "viewers"}}}}}}}}}), false, false},
      {"cells not an object", {{"profiles", {{{"pages", {{{"cells", {cell("twitch", "viewers")}}}}}}}}}, false, false},
      {"no profiles", Json::object(), false, false},
      {"not an object", nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same state is used for all cases, so each call has to clear the flags that the one
    // before it set.
    live::apply_shown(st, c.config);
    EXPECT_EQ(st.show_twitch, c.twitch);
    EXPECT_EQ(st.show_youtube, c.youtube);
  }
}

TEST_F(StatsTest, TwitchFiguresArePolledOnceShownThenEvery30Seconds) {
  configure(Json::object());
  EXPECT_TRUE(h.requests.empty());  // logged in, but nothing shows them

  // The answers must be scripted before configure(), since that call already polls.
  twitch_figures({{{"viewer_count", 17}, {"type", "live"}}}, 321);
  configure({{"c", cell("twitch", "viewers")}});  // polled in the same pass
  EXPECT_EQ(h.requests.size(), 2u);
  EXPECT_EQ(h.requests[0].header("Authorization"), "Bearer acc");
  auto live = h.payloads("mobiles", "live");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0], Json({{"kind", "live"},
                           {"twitch", {{"followers", 321}, {"live", true}, {"viewers", 17}}},
                           {"youtube", nullptr}}));

  Clock::time_point t0 = h.now;
  // The period is 30 s from the poll at t0: nothing at 29 s, a poll at 30 s and the next at 60 s.
  h.now = t0 + 29s;
  live::step(st, std::nullopt);
  EXPECT_EQ(h.requests.size(), 2u);
  twitch_figures({{{"viewer_count", 17}}}, 321);  // the same figures: nothing sent
  h.now = t0 + 30s;
  live::step(st, std::nullopt);
  EXPECT_EQ(h.payloads("mobiles", "live").size(), 1u);

  // An empty stream list means offline: live becomes false and viewers 0, not null.
  twitch_figures(Json::array(), 322);
  h.now = t0 + 60s;
  live::step(st, std::nullopt);
  EXPECT_EQ(h.payloads("mobiles", "live").back()["twitch"], Json({{"followers", 322}, {"live", false}, {"viewers", 0}}));
  EXPECT_TRUE(h.script_done());
}

TEST_F(StatsTest, AFailedPollKeepsTheFiguresAndTriesAgainLater) {
  twitch_figures({{{"viewer_count", 5}}}, 10);
  configure({{"c", cell("twitch", "viewers")}});
  Clock::time_point t0 = h.now;
  // The stream answer alone would set live to false, but the followers request fails. The poll
  // counts as a whole or not at all, so the old live and viewers values stay as well.
  h.expect("GET", STREAMS, 200, Json{{"data", Json::array()}});
  h.expect("GET", FOLLOWERS, 500, Json{{"message", "Internal Server Error"}});
  h.now = t0 + 30s;
  live::step(st, std::nullopt);
  EXPECT_EQ(h.err, std::vector<std::string>{"ferntile: Twitch: Internal Server Error"});
  EXPECT_EQ(st.twitch.stats, Json({{"followers", 10}, {"live", true}, {"viewers", 5}}));
  // A failed poll also uses up its turn: the next one is due 30 s later, at 60 s, and not on the
  // following pass.
  h.now = t0 + 59s;
  live::step(st, std::nullopt);
  twitch_figures(Json::array(), 10);
  h.now = t0 + 60s;
  live::step(st, std::nullopt);
  // Two payloads: one from the first poll, one from the poll at 60 s. The failed one sent nothing.
  EXPECT_EQ(h.payloads("mobiles", "live").size(), 2u);
  EXPECT_TRUE(h.script_done());
}

TEST_F(StatsTest, TwitchFiguresCopiedAsGiven) {
  // An entry in the list is enough for live to be true, whatever its type. A missing viewer_count
  // and a null total both come through as null, not 0.
  twitch_figures({{{"user_id", "u1"}}}, nullptr);
  configure({{"c", cell("twitch", "followers")}});
  EXPECT_EQ(st.twitch.stats, Json({{"followers", nullptr}, {"live", true}, {"viewers", nullptr}}));
}

TEST_F(StatsTest, IdsInQueriesArePercentEncoded) {
  // The ID holds characters that would break a query: & would start a new parameter. é becomes its
  // two UTF-8 bytes, %C3%A9.
  st.twitch.tokens->user_id = "a b&c=d/é";
  h.expect("GET", "http://helix.test/helix/streams?user_id=a%20b%26c%3Dd%2F%C3%A9", 200, Json{{"data", Json::array()}});
  h.expect("GET", "http://helix.test/helix/channels/followers?broadcaster_id=a%20b%26c%3Dd%2F%C3%A9&first=1", 200,
           Json{{"total", 1}});
  configure({{"c", cell("twitch", "viewers")}});

  h.expect("GET", YT_STATS, 200, Json{{"items", Json::array()}});
  // The ID of the active broadcast goes into the videos query below, so it needs the same
  // encoding.
  h.expect("GET", YT_ACTIVE, 200, Json{{"items", {{{"id", "b#1&x"}}}}});
  h.expect("GET", "http://yt.test/youtube/v3/videos?part=liveStreamingDetails&id=b%231%26x", 200,
           Json{{"items", Json::array()}});
  // No time has passed since the first poll, so Twitch must not be polled again although its cell
  // is configured a second time.
  configure({{"c", cell("twitch", "viewers")}, {"d", cell("youtube", "viewers")}});
  EXPECT_TRUE(h.script_done());
}

TEST_F(StatsTest, YouTubeCounts) {
  // Counts are taken from text made of digits, with one leading + allowed; a blank, a minus, a
  // trailing letter or a JSON number is refused. 18446744073709551615 is the largest value that
  // fits in 64 bits, and one more is refused, not wrapped. A refused subscriber count becomes
  // null, a refused viewer count 0.
  struct Case {
    Json subscribers;
    Json concurrent;
    Json want_subscribers;
    Json want_viewers;
  } cases[] = {
      {"1234", "56", 1234, 56},
      {"+12", "+7", 12, 7},
      {"12a", "7b", nullptr, 0},
      {"18446744073709551615", "0", std::numeric_limits<std::uint64_t>::max(), 0},
      {"18446744073709551616", "99999999999999999999", nullptr, 0},
      {1234, 56, nullptr, 0},
      {"", "", nullptr, 0},
      {"+", "-3", nullptr, 0},
      {" 5", "5 ", nullptr, 0},
      {nullptr, nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(rt::dump(c.subscribers) + " " + rt::dump(c.concurrent));
    Harness hh;
    // Only YouTube is logged in, so no Twitch answers are needed.
    hh.tokens_file = {{"youtube", stored()}};
    hh.tokens_file["youtube"]["clientId"] = "gid";
    live::State s = hh.state();
    Json stats = Json::object();
    // A null in the table leaves the field out of the answer.
    if (!c.subscribers.is_null()) {
      stats["subscriberCount"] = c.subscribers;
    }
    Json details = Json::object();
    if (!c.concurrent.is_null()) {
      details["concurrentViewers"] = c.concurrent;
    }
    hh.expect("GET", YT_STATS, 200, Json{{"items", {{{"statistics", stats}}}}});
    hh.expect("GET", YT_ACTIVE, 200, Json{{"items", {{{"id", "B1"}, {"snippet", {{"title", "t"}}}}}}});
    hh.expect("GET", "http://yt.test/youtube/v3/videos?part=liveStreamingDetails&id=B1", 200,
              Json{{"items", {{{"liveStreamingDetails", details}}}}});
    // The cell shows subscribers alone, yet the broadcast and its viewers are requested too: a
    // service's figures are polled as a set.
    live::step(s, live::Config{config("a", "gid", "gsecret", {{"c", cell("youtube", "subscribers")}})});
    EXPECT_EQ(s.youtube.stats, Json({{"live", true}, {"subscribers", c.want_subscribers}, {"viewers", c.want_viewers}}));
    EXPECT_TRUE(hh.script_done());
  }
}

TEST_F(StatsTest, YouTubeWithoutABroadcastAndItsPeriod) {
  h.expect("GET", YT_STATS, 200, Json{{"items", {{{"statistics", {{"subscriberCount", "9"}}}}}}});
  // Without an active broadcast there is no ID to ask about, so no videos request follows.
  h.expect("GET", YT_ACTIVE, 200, Json{{"items", Json::array()}});
  configure({{"c", cell("youtube", "viewers")}});
  EXPECT_EQ(st.youtube.stats, Json({{"live", false}, {"subscribers", 9}, {"viewers", 0}}));
  Clock::time_point t0 = h.now;
  // YouTube's period is 60 s, twice that of Twitch: the pass at 59 s sends nothing.
  h.now = t0 + 59s;
  live::step(st, std::nullopt);
  h.expect("GET", YT_STATS, 200, Json{{"items", {{{"statistics", {{"subscriberCount", "9"}}}}}}});
  // An answer without items means no broadcast, just like an empty list. The figures are then
  // unchanged, and the payload count stays at 1.
  h.expect("GET", YT_ACTIVE, 200, Json::object());
  h.now = t0 + 60s;
  live::step(st, std::nullopt);
  EXPECT_EQ(h.payloads("mobiles", "live").size(), 1u);
  EXPECT_TRUE(h.script_done());
}

TEST_F(StatsTest, BothChangedInOnePassSendOnePayload) {
  twitch_figures(Json::array(), 1);
  h.expect("GET", YT_STATS, 200, Json{{"items", Json::array()}});
  h.expect("GET", YT_ACTIVE, 200, Json{{"items", Json::array()}});
  configure({{"c", cell("twitch", "viewers")}, {"d", cell("youtube", "viewers")}});
  auto live = h.payloads("mobiles", "live");
  // The payload is sent after both services have been polled. One payload per service would make
  // this 2.
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["youtube"], Json({{"live", false}, {"subscribers", nullptr}, {"viewers", 0}}));
  EXPECT_EQ(live[0]["twitch"]["followers"], 1);
}

TEST_F(StatsTest, APollActionPollsAtOnceOnlyWhenShownAndLoggedIn) {
  twitch_figures(Json::array(), 1);
  configure({{"c", cell("twitch", "viewers")}});
  // 5 s is well inside the 30 s period, so the poll below can only come from the action.
  h.now += 5s;
  twitch_figures(Json::array(), 2);
  live::step(st, live::Action{{{"kind", "twitch"}, {"op", "followers"}}, "p1"});
  // The result reaches all phones as a normal live payload; the phone that asked gets no toast.
  EXPECT_EQ(h.payloads("mobiles", "live").back()["twitch"]["followers"], 2);
  EXPECT_TRUE(h.payloads("p1", "toast").empty());

  // YouTube is not shown: its poll action requests nothing.
  live::step(st, live::Action{{{"kind", "youtube"}, {"op", "viewers"}}, "p1"});
  // Logged out: nothing either.
  st.twitch.tokens.reset();
  live::step(st, live::Action{{{"kind", "twitch"}, {"op", "viewers"}}, "p1"});
  // Two polls of two GETs each, 2 + 2 = 4; the last two actions added none.
  EXPECT_EQ(h.requests.size(), 4u);
  EXPECT_EQ(h.payloads("mobiles", "live").size(), 2u);
  EXPECT_TRUE(h.payloads("p1", "toast").empty());
}

TEST_F(StatsTest, PushSendsTheFiguresToThatPhone) {
  // The figures are set by hand and no cells are configured, so the pass polls nothing and just
  // sends what it holds, with null for the service that has no figures.
  st.twitch.stats = {{"followers", 3}, {"live", false}, {"viewers", 0}};
  live::step(st, live::Push{"phone-7"});
  EXPECT_EQ(h.payloads("phone-7", "live"),
            std::vector<Json>{Json({{"kind", "live"}, {"twitch", st.twitch.stats}, {"youtube", nullptr}})});
}

}  // namespace
}  // namespace livetest
