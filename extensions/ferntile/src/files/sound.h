#pragma once
// Sound playback for the cells' "sound" action: one player process per sound
// (paplay for WAV and MP3, gst-play-1.0 for M4A, which paplay cannot read),
// all owned by one worker thread that starts with the first sound, so a cell
// can toggle its sound off, restart it or let copies overlap, and one action
// stops them all.

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "rt/error.h"
#include "rt/json.h"

namespace ferntile::sound {

struct StopAll {};
struct Play {
  std::filesystem::path path;
  std::string mode;     // "toggle", "restart" or any other (overlap)
  unsigned volume = 100;  // percent
};
using Job = std::variant<StopAll, Play>;

// Checks the action and queues its job for the worker; the error is a text
// for the phone. Success means queued, not heard.
rt::Result<void> job_from_action(const rt::Json& action);

// The player's command line for one sound.
std::vector<std::string> player_command(const Play& job);

}  // namespace ferntile::sound
