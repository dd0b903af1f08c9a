#pragma once
// The panel's main loop: the state that lives for the whole run, and the
// handling of each line the host sends.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "actions/volume.h"
#include "extensions/kit/channel.h"
#include "live/live.h"
#include "obs/obs.h"
#include "rt/json.h"

namespace ferntile {

using rt::Json;

// Owned by the main thread; the other threads get copies of what they need.
// Its lines to the host go through `out`, which outlives every thread.
struct PanelState {
  explicit PanelState(kit::Channel& channel) : out(channel) {}
  kit::Channel& out;
  Json config;                   // null until "ext-registered"
  // Why config.json could not be read at the start, until a save replaces it:
  // {"error", "file", "kept"} as the settings page shows it.
  std::optional<Json> config_problem;
  std::set<std::string> toggles;  // "<profile>/<page>/<cell>", byte order
  obs::Sender obs;
  live::Sender live;
  volume::Sender volume;
};

// The first profile with that id, its first page with that id, the cell of
// that key, when it is an object.
const Json* find_cell(const Json& config, std::string_view profile, std::string_view page, std::string_view cell);

// The configuration the phones get: without "obs" and "youtube" (the OBS
// password and the Google client).
Json panel_config(const Json& config);

// Whether some page has a slider cell of kind "volume".
bool has_volume_slider(const Json& config);

// A "slide" message's value: a number clamped to 0..1, else 0.
double slide_value(const Json& msg);

// A "step" message's count: an integer clamped to -20..20; a float, a text,
// a missing value or an integer beyond 64 bits counts as 0.
std::int64_t step_count(const Json& msg);

std::string toggle_key(std::string_view profile, std::string_view page, std::string_view cell);

// The broadcast line of a saved configuration may be at most this long.
inline constexpr std::size_t MAX_CONFIG_LINE = 262080;

// Handles one input line. False when the program must end (a reply of its
// own could not be written).
bool handle_line(PanelState& state, std::string line);

// Starts the threads, reads standard input to its end; the exit status.
int run_main();

}  // namespace ferntile
