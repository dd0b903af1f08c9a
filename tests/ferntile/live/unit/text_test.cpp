// Base addresses from the environment.
#include <map>

#include "harness.h"
#include "live/endpoints.h"

namespace livetest {
namespace {

TEST(Endpoints, FromTheEnvironment) {
  // One case each: a trailing slash to drop, a port and path to keep, a wrong scheme, and a scheme
  // in capitals, which counts as wrong too.
  std::map<std::string, std::string> env = {
      {"FERNTILE_TWITCH_AUTH_URL", "http://127.0.0.1:5000/"},
      {"FERNTILE_TWITCH_API_URL", "https://helix.example:8443/base"},
      {"FERNTILE_GOOGLE_AUTH_URL", "ftp://x"},
      {"FERNTILE_YOUTUBE_API_URL", "HTTP://upper"},
  };
  std::vector<std::string> err;
  // The count check comes first because env[n] would add an empty entry for an unset name. The
  // pointer handed back stays valid since env outlives the call.
  live::Endpoints e = live::endpoints_from_env(
      [&](const char* n) { return env.count(n) ? env[n].c_str() : nullptr; },
      [&](const std::string& l) { err.push_back(l); });
  EXPECT_EQ(e.twitch_auth, "http://127.0.0.1:5000");
  EXPECT_EQ(e.twitch_api, "https://helix.example:8443/base");
  // A refused address falls back to the built-in one.
  EXPECT_EQ(e.google_auth, "https://oauth2.googleapis.com");
  EXPECT_EQ(e.youtube_api, "https://www.googleapis.com");
  EXPECT_EQ(err, (std::vector<std::string>{
                     "FERNTILE_GOOGLE_AUTH_URL は http:// か https:// で始めてください（使いません）",
                     "FERNTILE_YOUTUBE_API_URL は http:// か https:// で始めてください（使いません）"}));

  // The two complaints from the first call must go, or the last check would fail.
  err.clear();
  live::Endpoints d = live::endpoints_from_env([](const char*) { return nullptr; },
                                               [&](const std::string& l) { err.push_back(l); });
  EXPECT_EQ(d.twitch_auth, "https://id.twitch.tv");
  EXPECT_EQ(d.twitch_api, "https://api.twitch.tv");
  EXPECT_TRUE(err.empty());
}

}  // namespace
}  // namespace livetest
