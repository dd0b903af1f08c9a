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

#include "rt/error.h"
#include "rt/json.h"

namespace live {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  std::uint16_t status = 0;
  std::string body;
};

// One request: method, address, headers, body; the status and body, or the
// transport's error text.
using HttpFn = std::function<rt::Result<HttpReply>(const std::string& method, const std::string& url,
                                                   const Headers& headers, const std::string& body)>;

struct Io {
  HttpFn http;
  std::function<Clock::time_point()> now;
  std::function<void(const std::string& to, const rt::Json& payload)> ext_send;
  std::function<void(const rt::Json& line)> write_line;
  // One line on standard error (without its line break).
  std::function<void(const std::string& line)> err_line;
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

// Commands of the live thread's inbox.
struct ConfigCmd {
  rt::Json config;
};
struct ActionCmd {
  rt::Json action;
  std::string target;
};
struct PushCmd {
  std::string target;
};
struct ExtApiCmd {
  std::string method;
  std::string op;
  rt::Json req_id;
  rt::Json body;
};
using Command = std::variant<ConfigCmd, ActionCmd, PushCmd, ExtApiCmd>;

}  // namespace live
