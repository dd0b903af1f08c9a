#pragma once
// What the OBS thread reads from the panel configuration: the connection
// settings and the names whose state the status follows.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rt/json.h"

namespace ferntile::obs {

inline constexpr std::uint16_t DEFAULT_PORT = 4455;
inline constexpr const char* DEFAULT_HOST = "127.0.0.1";

struct Settings {
  std::string host;
  std::uint16_t port = DEFAULT_PORT;
  std::string password;
  bool operator==(const Settings&) const = default;
};

// Where the configuration's OBS server is, whether or not OBS is on: `host`
// trimmed ("127.0.0.1" when empty or no text), `port` an integer 1..65535
// (else 4455).
struct Server {
  std::string host = DEFAULT_HOST;
  std::uint16_t port = DEFAULT_PORT;
  bool operator==(const Server&) const = default;
};
Server server_of(const rt::Json& config);

// Settings of the configuration's `obs` section; nothing unless `obs.enabled`
// is true.
std::optional<Settings> settings_from(const rt::Json& config);

// Names the status follows, each list in order of first appearance without
// repeats.
struct Watched {
  std::vector<std::string> mute;                               // inputs' mute state
  std::vector<std::pair<std::string, std::string>> visible;    // (scene, source)
  std::vector<std::string> volume;                             // inputs' fader
  bool operator==(const Watched&) const = default;
};

Watched watched_from(const rt::Json& config);

}  // namespace ferntile::obs
