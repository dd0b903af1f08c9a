/*
 * Chooses the base addresses for requests, letting environment variables replace the built-in
 * ones. The lookup and the error report are passed in as functions, so the choice itself touches
 * no process state. Each address is decided separately, so one bad value leaves the other three
 * unaffected.
 */
#include "live/endpoints.h"

#include <fmt/format.h>

namespace ferntile::live {

namespace {

std::string base_from(const char* name, const char* fallback,
                      const std::function<const char*(const char*)>& getenv,
                      const std::function<void(const std::string&)>& log_error) {
  const char* v = getenv(name);
  if (v == nullptr) {
    return fallback;
  }
  std::string value = v;
  // The comparison is case-sensitive, and a variable set to an empty text fails it too, so it is
  // reported and the fallback used.
  if (!value.starts_with("http://") && !value.starts_with("https://")) {
    log_error(fmt::format("{} は http:// か https:// で始めてください（使いません）", name));
    return fallback;
  }
  if (value.ends_with('/')) {
    value.pop_back();
  }
  return value;
}

}  // namespace

Endpoints endpoints_from_env(const std::function<const char*(const char*)>& getenv,
                             const std::function<void(const std::string&)>& log_error) {
  return Endpoints{
      .twitch_auth = base_from("FERNTILE_TWITCH_AUTH_URL", "https://id.twitch.tv", getenv, log_error),
      .twitch_api = base_from("FERNTILE_TWITCH_API_URL", "https://api.twitch.tv", getenv, log_error),
      .google_auth = base_from("FERNTILE_GOOGLE_AUTH_URL", "https://oauth2.googleapis.com", getenv, log_error),
      .youtube_api = base_from("FERNTILE_YOUTUBE_API_URL", "https://www.googleapis.com", getenv, log_error),
  };
}

}  // namespace ferntile::live
