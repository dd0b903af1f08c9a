#pragma once
// The volume thread: shows and sets the output volume for the volume sliders,
// reached only through its inbox.

#include <string>
#include <variant>

#include "rt/channel.h"

namespace ferntile::volume {

// Whether the configuration has a volume slider (the thread polls only then).
struct Config {
  bool active = false;
};
// Send the current volume to one phone.
struct Push {
  std::string target;
};
// Set the volume from a slider (already clamped to 0..1).
struct Set {
  std::string target;
  float value = 0;
};

using Message = std::variant<Config, Push, Set>;
using Sender = rt::Sender<Message>;

// Creates the inbox, starts the thread and gives the sending end.
Sender start();

}  // namespace ferntile::volume
