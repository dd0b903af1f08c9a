#pragma once
// The volume thread: shows and sets the output volume for the volume sliders,
// reached only through its inbox.

#include <string>
#include <variant>

#include "rt/channel.h"
#include "rt/error.h"

#include "extensions/kit/channel.h"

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

// Creates the inbox, starts the thread (which tells the phones through
// `out`) and gives the sending end.
Sender start(kit::Channel& out);

// The output volume (0..1); the error says why there is none.
rt::Result<float> get_output_volume();
// The error says why it could not be set.
rt::Result<void> set_output_volume(float value);

// Pushes only a volume that moved by more than this since the last push.
inline constexpr float PUSH_STEP = 0.004f;

}  // namespace ferntile::volume
