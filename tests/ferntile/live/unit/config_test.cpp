// What a configuration does to the logins: the Twitch and Google clients.
#include "harness.h"

namespace livetest {
namespace {

using live::Platform;

// Takes JSON values and not strings, so that a case can also pass something that is not text, such
// as 5. The Twitch client stays as config() sets it.
Json with_google_client(Json id, Json secret) {
  Json c = config();
  c["youtube"] = {{"clientId", id}, {"clientSecret", secret}};
  return c;
}

// The stored login belongs to one client. It is dropped when a usable id differs from the stored
// one, or when the secret changes under the same id, even to nothing. An empty or unreadable id
// only makes the service unavailable and keeps the login, so a client that disappears and comes
// back unchanged finds it again.
TEST(GoogleClient, WhenTheStoredYouTubeLoginSurvivesAConfiguration) {
  struct Case {
    const char* name;
    Json stored_client;  // clientId beside the stored tokens; null: no tokens
    // Applied one after another to the same state. A null entry stands for a configuration that
    // could not be loaded.
    std::vector<Json> configs;
    bool logged_in;
    bool available;
  } cases[] = {
      {"same client at start", "gid", {with_google_client("gid", "s")}, true, true},
      {"other client at start", "gid", {with_google_client("other", "s")}, false, true},
      {"tokens without a client", "", {with_google_client("gid", "s")}, false, true},
      {"no client id at start", "gid", {with_google_client("", "s")}, true, false},
      {"unloadable configuration", "gid", {nullptr}, true, false},
      {"no client, then the same", "gid", {with_google_client("", ""), with_google_client("gid", "s")}, true, true},
      {"secret changed", "gid", {with_google_client("gid", "s"), with_google_client("gid", "s2")}, false, true},
      {"id changed", "gid", {with_google_client("gid", "s"), with_google_client("g2", "s")}, false, true},
      {"client removed, then back", "gid", {with_google_client("gid", "s"), with_google_client("", ""), with_google_client("gid", "s")}, true, true},
      {"configuration lost, then back", "gid", {with_google_client("gid", "s"), nullptr, with_google_client("gid", "s")}, true, true},
      {"secret removed", "gid", {with_google_client("gid", "s"), with_google_client("gid", "")}, false, false},
      {"trimmed", "gid", {with_google_client(" gid\u3000", "\ts "), with_google_client("gid", "s")}, true, true},
      {"not text", "gid", {with_google_client(5, "s")}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.tokens_file = {{"twitch", nullptr},
                     {"youtube", {{"access", "ya"}, {"refresh", "r"}, {"userId", "UC"}, {"userName", "Chan"},
                                  {"clientId", c.stored_client}}}};
    live::State st = h.state();
    // For "client removed, then back" the steps are gid/s, empty, gid/s. The empty step does not
    // replace the remembered client, so the third compares equal to the first and the tokens
    // survive.
    for (const Json& cfg : c.configs) {
      live::apply_config(st, cfg);
    }
    EXPECT_EQ(st.youtube.tokens.has_value(), c.logged_in);
    EXPECT_EQ(st.youtube.available, c.available);
    // Dropping the login must reach three places: the file, the phones' figures and the desktop
    // page. Keeping it must leave the file unwritten and send the phones no figures.
    if (!c.logged_in) {
      EXPECT_EQ(h.tokens_file["youtube"], nullptr);
      EXPECT_EQ(h.payloads("mobiles", "live").size(), 1u);
      EXPECT_EQ(h.payloads("host", "live-auth").back()["youtube"]["user"], nullptr);
    } else {
      EXPECT_EQ(h.token_writes, 0);
      EXPECT_TRUE(h.payloads("mobiles", "live").empty());
    }
  }
}

// The fields are filled by hand to stand for a login with a new device flow, an old error and
// figures all at once. Changing just the secret must clear every one of them.
TEST(GoogleClient, ResetDropsFlowErrorAndFigures) {
  Harness h;
  live::State st = h.state();
  // Makes gid/s the known client. It comes before the tokens are set, so the second configuration
  // is the one that drops them.
  live::apply_config(st, with_google_client("gid", "s"));
  st.youtube.tokens = live::Tokens{"a", "r", "UC", "Chan"};
  st.youtube.flow = live::DeviceFlow{.device_code = "d", .user_code = "u", .uri = "https://x"};
  st.youtube.error = "e";
  st.youtube.stats = {{"live", true}, {"subscribers", 1}, {"viewers", 2}};
  h.sent.clear();
  live::apply_config(st, with_google_client("gid", "s2"));
  EXPECT_FALSE(st.youtube.flow);
  EXPECT_FALSE(st.youtube.error);
  EXPECT_EQ(st.youtube.stats, nullptr);
  // The figures go to the phones first, then the login state to the desktop
  // page and to the phones' lamps.
  std::vector<std::pair<std::string, std::string>> sent;
  // Reduced to receiver and kind, so the order can be compared without the payloads.
  for (const auto& s : h.sent) {
    sent.emplace_back(s["to"], s["payload"]["kind"]);
  }
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                      {"mobiles", "live"}, {"host", "live-auth"}, {"mobiles", "live-login"}}));
  EXPECT_EQ(h.sent[0]["payload"]["youtube"], nullptr);
  EXPECT_EQ(h.sent[2]["payload"]["youtube"], Json({{"available", true}, {"error", nullptr}, {"user", nullptr}}));
  // The reset is purely local; neither service is contacted.
  EXPECT_TRUE(h.requests.empty());
}

// Counts messages across three configurations: the first sends one to the desktop page and one to
// the phones, the identical second sends none, and the third sends again because YouTube is no
// longer available.
TEST(GoogleClient, LoginStateGoesToTheDesktopPageOnlyWhenItChanges) {
  Harness h;
  live::State st = h.state();
  live::apply_config(st, with_google_client("gid", "s"));
  EXPECT_EQ(h.payloads("host", "live-auth").size(), 1u);  // both services became available
  live::apply_config(st, with_google_client("gid", "s"));
  EXPECT_EQ(h.sent.size(), 2u);  // the first one's, to the desktop page and the phones
  EXPECT_EQ(h.payloads("mobiles", "live-login").size(), 1u);
  live::apply_config(st, with_google_client("", ""));
  EXPECT_EQ(h.payloads("host", "live-auth").size(), 2u);
  // The message describes both services, so Twitch must still read as available although only
  // YouTube changed.
  EXPECT_EQ(h.payloads("host", "live-auth").back()["youtube"]["available"], false);
  EXPECT_EQ(h.payloads("host", "live-auth").back()["twitch"]["available"], true);
}

TEST(GoogleClient, TokensBeforeTheFirstConfigurationKeepTheirClient) {
  // A Twitch logout before any configuration rewrites tokens.json: the
  // YouTube login keeps the client it belongs to.
  Harness h;
  h.tokens_file = {{"twitch", stored()}, {"youtube", stored()}};
  // stored() has no clientId, and YouTube tokens without one are dropped at the first
  // configuration.
  h.tokens_file["youtube"]["clientId"] = "gid";
  live::State st = h.state();
  // Nothing is scripted, so a request made by this logout would fail the test.
  live::handle(st, live::ExtApi{"POST", "logout", 1, {{"service", "twitch"}}});
  EXPECT_EQ(h.tokens_file["youtube"]["clientId"], "gid");
  // The same id as in the file, so the login must still be there afterwards.
  live::apply_config(st, with_google_client("gid", "s"));
  EXPECT_TRUE(st.youtube.tokens);
}

// Blanks around the id are trimmed; what remains must be ASCII letters and digits. A hyphen, an
// inner space, full-width letters or a value that is not text give an empty id, which makes Twitch
// unavailable.
TEST(TwitchClient, TheClientIdComesFromTheConfiguration) {
  struct Case {
    Json id;
    std::string want;
  } cases[] = {
      {"abc123XYZ", "abc123XYZ"},
      {" abc123\n", "abc123"},
      {"abc-123", ""},
      {"abc 123", ""},
      {"ａｂｃ", ""},
      {"", ""},
      {42, ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(rt::dump(c.id));
    Harness h;
    live::State st = h.state();
    Json cfg = config();
    cfg["twitch"]["clientId"] = c.id;
    live::apply_config(st, cfg);
    EXPECT_EQ(st.twitch_client_id, c.want);
    EXPECT_EQ(st.twitch.available, !c.want.empty());
  }
  Harness h;
  live::State st = h.state();
  Json no_section = config();
  // A configuration without the section must act like one with an empty id.
  no_section.erase("twitch");
  live::apply_config(st, no_section);
  EXPECT_FALSE(st.twitch.available);
}

// The desktop page hears about availability, not about the id. Three configurations with a usable
// id give one message; emptying the id gives the second.
TEST(TwitchClient, AvailabilityChangesReachTheDesktopPage) {
  Harness h;
  live::State st = h.state();
  // Without a Google client YouTube stays unavailable throughout, so the messages counted here
  // come from Twitch alone.
  Json cfg = with_google_client("", "");
  live::apply_config(st, cfg);
  EXPECT_EQ(h.payloads("host", "live-auth").back()["twitch"]["available"], true);
  live::apply_config(st, cfg);
  cfg["twitch"]["clientId"] = "other1";  // another id, still available
  live::apply_config(st, cfg);
  EXPECT_EQ(h.payloads("host", "live-auth").size(), 1u);
  // The new id is taken over even though no message announced it.
  EXPECT_EQ(st.twitch_client_id, "other1");
  cfg["twitch"]["clientId"] = "";
  live::apply_config(st, cfg);
  EXPECT_EQ(h.payloads("host", "live-auth").size(), 2u);
  EXPECT_EQ(h.payloads("host", "live-auth").back()["twitch"]["available"], false);
}

// Removing the id must not log the user out: the tokens stay in memory and the file is not
// rewritten, so the login can be used again once an id is back.
TEST(TwitchClient, WithoutAnIdCallsFailUnsentAndTheLoginStays) {
  Harness h;
  h.tokens_file = {{"twitch", stored()}, {"youtube", nullptr}};
  live::State st = h.state();
  // Starts with a valid id, so that the next configuration is a real removal.
  live::apply_config(st, with_google_client("", ""));
  Json cfg = with_google_client("", "");
  cfg.erase("twitch");
  live::apply_config(st, cfg);
  h.sent.clear();
  live::run_action(st, {{"kind", "twitch"}, {"op", "clip"}}, "phone-1");
  // The missing id is noticed before a request is built, and the toast names it and not the login.
  EXPECT_TRUE(h.requests.empty());
  EXPECT_EQ(h.sent, std::vector<Json>{Json({{"to", "phone-1"},
                                            {"payload", {{"kind", "toast"},
                                                         {"text", "Twitch のクライアント ID を入れてください"}}}})});
  EXPECT_TRUE(st.twitch.tokens);
  EXPECT_EQ(h.token_writes, 0);
}

}  // namespace
}  // namespace livetest
