// Tokens, refresh tokens, device codes and the client secret never stand in
// a program's arguments, nor on the program's standard error or output.
#include "live_run.h"

namespace livetest {
namespace {

// One snapshot of the process table. Processes that start or end later are not in it, so it must
// be taken while the process of interest is still running.
struct Cmdlines {
  std::vector<std::string> all;  // every process's arguments, joined by spaces
  // Matches anywhere in the joined arguments, so a secret inside a longer argument, such as a
  // header or a form body, is found too.
  bool mentions(const std::string& text) const {
    for (const auto& c : all) {
      if (c.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  // The program name must be exactly "curl" with at least one argument, because the joined line
  // has to begin with "curl ". The url may be a prefix of the real one: ".../helix/clips" also
  // matches ".../helix/clips?broadcaster_id=4242".
  bool has_curl_for(const std::string& url) const {
    for (const auto& c : all) {
      if (c.starts_with("curl ") && c.find(url) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
};

Cmdlines read_cmdlines() {
  Cmdlines out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Process directories are named by number. Other entries of /proc, such as "self" or
    // "meminfo", contain a non-digit and are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    std::string c = fttest::read_file(e.path() / "cmdline");
    // The kernel separates the arguments with NUL bytes. Turning them into spaces makes "curl",
    // "-s" read as "curl -s", which has_curl_for relies on.
    std::replace(c.begin(), c.end(), '\0', ' ');
    out.all.push_back(c);
  }
  return out;
}

// The values scripted in the test below must be repeated here; one that is missing from this list
// would go unchecked.
const std::vector<std::string> SECRETS = {"at-secret-4f1", "rt-secret-9b2", "at-secret-new", "rt-secret-new",
                                          "ya-secret-71", "yr-secret-72", "GOCSPX-secret", "gdc-secret-0b1"};

// Call this only while a held answer keeps the request open. The curl check comes first so that
// the test cannot pass merely because the process had already ended and there was nothing to find.
void expect_no_secret_in_arguments(const std::string& while_requesting) {
  Cmdlines c = read_cmdlines();
  EXPECT_TRUE(c.has_curl_for(while_requesting)) << "curl is not running for " << while_requesting;
  for (const auto& s : SECRETS) {
    EXPECT_FALSE(c.mentions(s)) << s << " in a command line while requesting " << while_requesting;
  }
}

TEST(LiveSecrets, NeverInArgumentsNorOnTheProgramsOutput) {
  Services s;
  std::unique_ptr<LiveRun> run;
  {
    // This run is ended before tokens.json is written, so it cannot overwrite the file. The second
    // run is built from it while it still exists and starts with the Twitch login in place.
    LiveRun first(s);
    first.ft().close_stdin();
    ASSERT_EQ(first.ft().wait_exit(), 0);
    fttest::write_file(first.tokens_path(),
                       Json({{"twitch", {{"access", "at-secret-4f1"}, {"refresh", "rt-secret-9b2"}, {"userId", "4242"},
                                         {"userName", "Streamer"}}},
                             {"youtube", nullptr}})
                           .dump(2));
    run = std::make_unique<LiveRun>(s, &first);
  }
  run->start(panel_config({{"clip", {{"action", {{"kind", "twitch"}, {"op", "clip"}}}}}}));
  const std::string clip = "POST /helix/clips?broadcaster_id=4242";

  // An authorised call: the token travels in the header file.
  s.twitch_api.once_text(clip, Answer{202, "{}", true});
  // The answer is held, so curl stays alive between the arrival of the request and release(), and
  // its arguments can be read in that gap.
  run->press("clip");
  ASSERT_EQ(s.twitch_api.wait_for(clip, 1).size(), 1u);
  expect_no_secret_in_arguments(s.twitch_api.base() + "/helix/clips");
  // A release stays in force for the life of the service. That is why each of the three services
  // holds just one answer in this test.
  s.twitch_api.release();
  EXPECT_EQ(run->toast(), "クリップを作りました");

  // A refresh: the refresh token travels in the body, through curl's input.
  s.twitch_api.once(clip, 401, Json::object());
  s.twitch_auth.once_text("POST /oauth2/token",
                          Answer{200, R"({"access_token":"at-secret-new","refresh_token":"rt-secret-new"})", true});
  // The clip queue is now 401, then 202: the press is refused, the token is refreshed, and the
  // repeated call succeeds.
  s.twitch_api.once(clip, 202, Json::object());
  run->press("clip");
  ASSERT_EQ(s.twitch_auth.wait_for("POST /oauth2/token", 1).size(), 1u);
  expect_no_secret_in_arguments(s.twitch_auth.base() + "/oauth2/token");
  s.twitch_auth.release();
  EXPECT_EQ(run->toast(), "クリップを作りました");
  // The last clip request is the repeat after the refresh, so it must carry the new token and not
  // the one from the file.
  EXPECT_EQ(s.twitch_api.seen(clip).back().header("Authorization"), "Bearer at-secret-new");

  // A device poll: the device code and the client secret in the body.
  s.google_auth.once("POST /device/code", 200,
                     {{"device_code", "gdc-secret-0b1"}, {"user_code", "GHJ-KLM"},
                      {"verification_url", "https://www.google.com/device"}, {"interval", 1}});
  s.google_auth.once_text("POST /token",
                          Answer{200, R"({"access_token":"ya-secret-71","refresh_token":"yr-secret-72"})", true});
  s.youtube_api.once("GET /youtube/v3/channels?part=snippet&mine=true", 200,
                     {{"items", {{{"id", "UC1"}, {"snippet", {{"title", "Chan"}}}}}}});
  run->call("POST", "login", {{"service", "youtube"}});
  ASSERT_EQ(s.google_auth.wait_for("POST /token", 1).size(), 1u);
  expect_no_secret_in_arguments(s.google_auth.base() + "/token");
  // Shows that the client secret really was sent in the body, which gives its absence from the
  // arguments a meaning.
  EXPECT_NE(s.google_auth.seen("POST /token")[0].body.find("client_secret=GOCSPX-secret"), std::string::npos);
  s.google_auth.release();
  Json auth = run->auth();
  // After the release the program still has to store the tokens and look up the channel, so the
  // user name appears some time later. A null reply ends the loop and lets the check below fail.
  while (!auth.is_null() && auth["youtube"]["user"].is_null()) {
    auth = run->auth();
  }
  EXPECT_EQ(auth["youtube"]["user"], "Chan");

  // A failing call puts its text on standard error.
  s.twitch_api.once(clip, 500, {{"message", "boom"}});
  run->press("clip");
  EXPECT_EQ(run->toast(), "Twitch: boom");

  run->ft().close_stdin();
  EXPECT_EQ(run->ft().wait_exit(), 0);
  // Read after the exit, when no more text can be added.
  std::string err = run->ft().err();
  // The expected message proves that standard error was captured; without it the searches below
  // could succeed on an empty string.
  EXPECT_NE(err.find("ferntile: Twitch: boom"), std::string::npos) << err;
  for (const auto& secret : SECRETS) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret << " on standard error";
    EXPECT_EQ(run->ft().raw_out().find(secret), std::string::npos) << secret << " on standard output";
  }
}

}  // namespace
}  // namespace livetest
