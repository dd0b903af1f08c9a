// Logins through the real program: device requests, polls, the opened
// address, tokens.json, and what the configuration does to them.
#include <sys/stat.h>

#include "live_run.h"

namespace livetest {
namespace {

// Six scopes as they stand in a form body, with %3A for the colon and %20 for the space between
// two scopes. The two literals join in the middle of channel:edit:commercial.
constexpr const char* SCOPES =
    "user%3Awrite%3Achat%20moderator%3Amanage%3Achat_messages%20channel%3Amanage%3Abroadcast%20clips%3Aedit%20channel"
    "%3Aedit%3Acommercial%20moderator%3Aread%3Afollowers";
// The device code grant type, urn:ietf:params:oauth:grant-type:device_code, already escaped. The
// token requests to both services carry it.
constexpr const char* GRANT = "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code";

// A device answer that is good as it stands. `more` replaces single members, as {"expires_in", 1}
// does for 1800. The interval of 1 keeps the polls a second apart and the tests short.
Json twitch_device(Json more = Json::object()) {
  Json r = {{"device_code", "dc-secret-7f3a"},
            {"user_code", "ABCD-EFGH"},
            {"verification_uri", "https://www.twitch.tv/activate?device-code=ABCD-EFGH"},
            {"interval", 1},
            {"expires_in", 1800}};
  r.update(more);
  return r;
}

// The permission bits alone, without the file type. If stat fails, the zeroed struct gives 0,
// which does not match the 0600 expected below.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(LiveLogin, TwitchFromDeviceCodeToStoredLoginAndARestart) {
  Services s;
  LiveRun run(s);
  run.start();
  s.twitch_auth.once("POST /oauth2/device", 200, twitch_device());
  // Three polls are answered in this order: still waiting, too fast, and then the tokens. Neither
  // of the first two may end the login, although both come with status 400.
  s.twitch_auth.once("POST /oauth2/token", 400, {{"status", 400}, {"message", "authorization_pending"}});
  s.twitch_auth.once("POST /oauth2/token", 400, {{"status", 400}, {"message", "slow_down"}});
  s.twitch_auth.once("POST /oauth2/token", 200,
                     {{"access_token", "at-secret-91c2"}, {"refresh_token", "rt-secret-55d0"}, {"expires_in", 14000},
                      {"scope", Json::array()}, {"token_type", "bearer"}});
  s.twitch_api.once("GET /helix/users", 200, {{"data", {{{"id", "4242"}, {"login", "streamer"}, {"display_name", "Streamer"}}}}});

  // The reply comes as soon as there is a code to show. The user is still null, since the polling
  // goes on after it.
  Json reply = run.call("POST", "login", {{"service", "twitch"}});
  EXPECT_EQ(reply["status"], 200);
  EXPECT_EQ(reply["body"]["twitch"],
            Json({{"available", true}, {"code", "ABCD-EFGH"}, {"error", nullptr},
                  {"uri", "https://www.twitch.tv/activate?device-code=ABCD-EFGH"}, {"user", nullptr}}));
  auto device = s.twitch_auth.seen("POST /oauth2/device");
  ASSERT_EQ(device.size(), 1u);
  EXPECT_EQ(device[0].body, std::string("client_id=") + TWITCH_ID + "&scopes=" + SCOPES);
  EXPECT_EQ(device[0].header("Content-Type"), "application/x-www-form-urlencoded");

  // xdg-open runs as a process of its own and writes its log when it gets to it, so the test waits
  // for the entry.
  auto opened = run.opened(1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].args, std::vector<std::string>{"https://www.twitch.tv/activate?device-code=ABCD-EFGH"});
  // The opened program gets a session of its own and /dev/null as its input, so it does not share
  // the stdin through which the test ends ferntile.
  EXPECT_TRUE(opened[0].own_session);
  EXPECT_EQ(opened[0].stdin_target, "/dev/null");
  // "open" shows the same address again while the code is still pending, which makes a second
  // start of the stub.
  EXPECT_EQ(run.call("POST", "open", {{"service", "twitch"}})["body"], Json({{"ok", true}}));
  EXPECT_EQ(run.opened(2).size(), 2u);

  // pending after 1 s, slow_down after 1 s more, then 6 s until the next poll.
  auto polls = s.twitch_auth.wait_for("POST /oauth2/token", 3, 15s);
  ASSERT_EQ(polls.size(), 3u);
  for (const Seen& p : polls) {
    EXPECT_EQ(p.body, std::string("client_id=") + TWITCH_ID + "&scopes=" + SCOPES +
                          "&device_code=dc-secret-7f3a&grant_type=" + GRANT);
  }
  EXPECT_LT(polls[1].at - polls[0].at, 3s);
  // slow_down adds five seconds to the interval: 1 + 5 = 6. The third poll thus comes about 1 + 1
  // + 6 = 8 seconds after the login began, within the 15 allowed above.
  EXPECT_GE(polls[2].at - polls[1].at, 6s);

  Json auth = run.auth();
  while (auth["twitch"]["user"].is_null() && !auth.is_null()) {
    auth = run.auth();
  }
  // Once the user is known, the code and its address are cleared.
  EXPECT_EQ(auth["twitch"], Json({{"available", true}, {"code", nullptr}, {"error", nullptr}, {"uri", nullptr},
                                  {"user", "Streamer"}}));
  auto users = s.twitch_api.seen("GET /helix/users");
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].header("Authorization"), "Bearer at-secret-91c2");
  EXPECT_EQ(users[0].header("Client-Id"), TWITCH_ID);
  // LiveRun starts the program with a umask of 0, so nothing but the program itself can have
  // narrowed the mode to 0600.
  EXPECT_EQ(mode_of(run.tokens_path()), 0600u);
  // Of the token answer just the two tokens are kept; the lifetime, scope and token type are not
  // stored.
  EXPECT_EQ(run.tokens(), Json({{"twitch", {{"access", "at-secret-91c2"}, {"refresh", "rt-secret-55d0"},
                                            {"userId", "4242"}, {"userName", "Streamer"}}},
                                {"youtube", nullptr}}));

  run.ft().close_stdin();
  EXPECT_EQ(run.ft().wait_exit(), 0);
  // The second run works on the files of the first and neither logs in nor saves a configuration,
  // so the name it reports comes from what was stored.
  LiveRun again(s, &run);
  again.ft().register_with(nullptr);
  EXPECT_EQ(again.call("GET", "status")["body"]["twitch"]["user"], "Streamer");
}

TEST(LiveLogin, RefusedAndExpiredCodesEndTheFlow) {
  Services s;
  LiveRun run(s);
  run.start();
  s.twitch_auth.once("POST /oauth2/device", 200, twitch_device());
  s.twitch_auth.once("POST /oauth2/token", 400, {{"status", 400}, {"message", "access_denied"}});
  run.call("POST", "login", {{"service", "twitch"}});
  // Messages from before the refusal have no error yet and are read past. A timeout gives null and
  // ends the loop.
  Json auth = run.auth();
  while (!auth.is_null() && auth["twitch"]["error"].is_null()) {
    auth = run.auth();
  }
  EXPECT_EQ(auth["twitch"]["error"], "許可されませんでした");
  EXPECT_EQ(auth["twitch"]["code"], nullptr);

  s.twitch_auth.once("POST /oauth2/device", 200, twitch_device({{"expires_in", 1}}));
  // Every poll is told to wait, however many there are, so it is the one second of lifetime that
  // ends this login.
  s.twitch_auth.always("POST /oauth2/token", 400, {{"status", 400}, {"message", "authorization_pending"}});
  // A new login clears the error that the refused one left.
  EXPECT_EQ(run.call("POST", "login", {{"service", "twitch"}})["body"]["twitch"]["error"], nullptr);
  // There is no loop here: the expiry has to be the very next live-auth after the refusal. A
  // message sent at the start of a login would break this.
  auth = run.auth();
  EXPECT_EQ(auth["twitch"]["error"], "コードの期限が切れました。もう一度ログインしてください");
  EXPECT_EQ(auth["twitch"]["uri"], nullptr);
  // The address went with the expired code, so there is nothing left to open.
  EXPECT_EQ(run.call("POST", "open", {{"service", "twitch"}})["status"], 400);
}

TEST(LiveLogin, OnlyAnHttpsAddressIsOpened) {
  Services s;
  LiveRun run(s);
  run.start();
  // Everything but the address is in order, yet the whole answer is refused: the login ends with
  // an error and the code is not shown.
  s.twitch_auth.once("POST /oauth2/device", 200, twitch_device({{"verification_uri", "file:///etc/passwd"}}));
  Json refused = run.call("POST", "login", {{"service", "twitch"}});
  EXPECT_EQ(refused["body"]["twitch"]["error"], "ログインを始められません（返事の形が分かりません）");
  EXPECT_EQ(refused["body"]["twitch"]["code"], nullptr);

  s.twitch_auth.once("POST /oauth2/device", 200, twitch_device());
  run.call("POST", "login", {{"service", "twitch"}});
  // The log keeps the order of the starts, so an opened file address would be expected ahead of
  // this one.
  auto opened = run.opened(1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].args[0].substr(0, 8), "https://");
}

TEST(LiveLogin, YouTubeAndTheGoogleClient) {
  Services s;
  LiveRun run(s);
  run.start();
  // Google calls the address verification_url where Twitch says verification_uri; the page gets
  // both as "uri".
  s.google_auth.once("POST /device/code", 200,
                     {{"device_code", "gdc-secret-0b1"}, {"user_code", "GHJ-KLM-NPQ"},
                      {"verification_url", "https://www.google.com/device"}, {"expires_in", 1800}, {"interval", 1}});
  s.google_auth.once("POST /token", 200,
                     {{"access_token", "ya29.secret-a"}, {"refresh_token", "1//secret-r"}, {"expires_in", 3599}});
  s.youtube_api.once("GET /youtube/v3/channels?part=snippet&mine=true", 200,
                     {{"items", {{{"id", "UCchan"}, {"snippet", {{"title", "My Channel"}}}}}}});
  Json reply = run.call("POST", "login", {{"service", "youtube"}});
  EXPECT_EQ(reply["body"]["youtube"]["code"], "GHJ-KLM-NPQ");
  EXPECT_EQ(reply["body"]["youtube"]["uri"], "https://www.google.com/device");
  EXPECT_EQ(s.google_auth.seen("POST /device/code")[0].body,
            "client_id=gid.apps&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fyoutube");
  EXPECT_EQ(run.opened(1)[0].args, std::vector<std::string>{"https://www.google.com/device"});

  Json auth = run.auth();
  while (!auth.is_null() && auth["youtube"]["user"].is_null()) {
    auth = run.auth();
  }
  EXPECT_EQ(auth["youtube"]["user"], "My Channel");
  // Unlike Twitch's, this token request carries the client secret and no scope.
  EXPECT_EQ(s.google_auth.seen("POST /token")[0].body,
            std::string("client_id=gid.apps&client_secret=GOCSPX-secret&device_code=gdc-secret-0b1&grant_type=") + GRANT);
  EXPECT_EQ(s.youtube_api.seen()[0].header("Authorization"), "Bearer ya29.secret-a");
  // The client's id is stored with the login it made, and the client secret is not.
  const Json stored = {{"access", "ya29.secret-a"}, {"clientId", "gid.apps"}, {"refresh", "1//secret-r"},
                       {"userId", "UCchan"}, {"userName", "My Channel"}};
  EXPECT_EQ(run.tokens()["youtube"], stored);

  // A configuration without a Google client keeps the login.
  run.save(panel_config(Json::object(), "", ""));
  auth = run.auth();
  // The service is no longer available, but the user and the stored tokens remain. Saving the same
  // client again, below, brings it back without a new login.
  EXPECT_EQ(auth["youtube"]["available"], false);
  EXPECT_EQ(auth["youtube"]["user"], "My Channel");
  EXPECT_EQ(run.tokens()["youtube"], stored);
  run.save(panel_config());
  auth = run.auth();
  EXPECT_EQ(auth["youtube"]["available"], true);
  EXPECT_EQ(auth["youtube"]["user"], "My Channel");

  // Another secret is another client: logged out.
  run.save(panel_config(Json::object(), "gid.apps", "GOCSPX-other"));
  // The logout reaches the phones as a null in "live" and the desktop page as a live-auth.
  // payload_to keeps a separate place for each receiver and kind, so reading one does not skip the
  // other.
  EXPECT_EQ(run.payload_to("mobiles", "live")["youtube"], nullptr);
  EXPECT_EQ(run.auth()["youtube"]["user"], nullptr);
  EXPECT_EQ(run.tokens()["youtube"], nullptr);
}

}  // namespace
}  // namespace livetest
