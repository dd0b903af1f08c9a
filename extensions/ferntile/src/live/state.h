#pragma once
// The live thread's state: both services' logins, pending device flows and
// statistics, and the few outside functions it works through (requests,
// clock, output lines, data files, opening an address), so tests can replace
// each of them.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/http.h"
#include "extensions/kit/channel.h"
#include "live/live.h"
#include "rt/error.h"
#include "rt/json.h"

namespace ferntile::live {

using Clock = std::chrono::steady_clock;
using Headers = http::Headers;
using HttpReply = http::Response;

// One request as http::curl makes it: the status and body, or the
// transport's error text.
using HttpFn = std::function<rt::Result<HttpReply>(std::string_view method, std::string_view url,
                                                   const Headers& headers, std::string_view body)>;

struct Io {
  HttpFn http;
  std::function<Clock::time_point()> now;
  // The host channel (it outlives the thread): payloads for the pages and
  // the answers to their "live/" calls.
  kit::Channel* channel = nullptr;
  // "ferntile: <text>" on standard error.
  std::function<void(const std::string& text)> log_error;
  std::function<rt::Json(const std::string& name)> read_data_file;
  std::function<rt::Result<void>(const std::string& name, const rt::Json& value)> write_data_file;
  // Opens an address in the user's browser; never waits for it.
  std::function<void(const std::string& uri)> open_address;
};

// Base addresses of the four outside services, without a trailing "/".
struct Endpoints {
  std::string twitch_auth;
  std::string twitch_api;
  std::string google_auth;
  std::string youtube_api;
};

enum class Platform { Twitch, YouTube };

inline const char* display_name(Platform p) { return p == Platform::Twitch ? "Twitch" : "YouTube"; }

struct Tokens {
  std::string access;
  std::string refresh;
  std::string user_id;
  std::string user_name;
};

// A login waiting for the user to enter the code.
struct DeviceFlow {
  std::string device_code;
  std::string user_code;
  std::string uri;
  std::chrono::seconds interval{5};
  Clock::time_point next_poll;
  Clock::time_point deadline;
};

struct Service {
  std::optional<Tokens> tokens;
  std::optional<DeviceFlow> flow;
  std::optional<std::string> error;
  Clock::time_point next_stats;
  rt::Json stats;  // null until the first poll
  bool available = false;
};

struct GoogleClient {
  std::string id;
  std::string secret;
};

struct State {
  Io io;
  Endpoints endpoints;
  // The Google client id stored beside the YouTube tokens when the thread started.
  std::string youtube_token_client;
  Service twitch;
  Service youtube;
  std::optional<GoogleClient> google;
  // From the panel configuration's `twitch.clientId`; empty when unset.
  std::string twitch_client_id;
  bool show_twitch = false;
  bool show_youtube = false;

  Service& service(Platform p) { return p == Platform::Twitch ? twitch : youtube; }
  const Service& service(Platform p) const { return p == Platform::Twitch ? twitch : youtube; }
  Clock::time_point now() const { return io.now(); }
};

}  // namespace ferntile::live
