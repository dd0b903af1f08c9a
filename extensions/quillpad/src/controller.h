#pragma once
// The controller's state and the handling of every line the host sends: the
// configuration routes, the phones' buttons, dials and touch area, the
// desktop page's "view", phones leaving, and the answers to its own calls
// into the host's API.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "extensions/keychord/keychord.h"
#include "extensions/kit/channel.h"
#include "extensions/quillpad/src/config.h"
#include "extensions/quillpad/src/inject/injector.h"
#include "rt/json.h"

namespace quillpad {

struct ControllerState {
  rt::Json config;  // null until "ext-registered"
  // Why config.json could not be read at the start, until a save replaces it.
  std::optional<std::string> config_unreadable;
  KeyInjector injector;
  // Per phone, per button key: the chords held ("hold") or switched on ("toggle").
  std::map<std::string, std::map<std::string, keychord::KeyChord>> held;
};

// Where the controller's effects go besides the platform: the host's
// channel, standard error and the data folder.
struct ControllerIo {
  // Writes one protocol line (no newline); false when the write failed.
  std::function<bool(const std::string&)> write;
  Report report;  // one diagnostic, without the "quillpad: " prefix
  std::optional<std::filesystem::path> data_dir;
  keychord::LayoutLookup layout;
};

struct Controller {
  ControllerState state;
  ControllerIo io;
  // The channel's lines go out through `io.write`.
  kit::Channel channel{[this](const std::string& line) { return io.write(line); }};
};

// Handles one line from the host. False when the program must end (an
// "ext-api-response" could not be written).
bool handle_line(Controller& c, std::string_view line);

// The end, however it comes: every phone's held chords go up, then the
// keycodes bound for missing keys are given back.
void finish(Controller& c);

}  // namespace quillpad
