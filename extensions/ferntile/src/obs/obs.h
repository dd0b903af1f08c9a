#pragma once
// The OBS thread: owns the connection to OBS Studio for the life of the
// process and is reached only through its inbox.

#include <functional>
#include <string>
#include <variant>

#include "rt/channel.h"
#include "extensions/kit/channel.h"
#include "rt/json.h"

namespace ferntile::obs {

using rt::Json;

// A target is what `ext_send` takes as its `to`: a phone id, "mobiles" or
// "host".

// A new panel configuration (connection settings and watched names).
struct Config {
  Json config;
};
// One OBS action of a cell, for the phone `target`.
struct Action {
  Json action;
  std::string target;
};
// Send the current status to one phone.
struct Push {
  std::string target;
};
// An input's volume from a slider, 0 to 1.
struct Slide {
  double value = 0;
  std::string name;
  std::string target;
};
// A "GET obs/<op>" call of a page; the thread writes its ext-api-response.
struct Api {
  Json req_id;
  std::string op;
};

using Command = std::variant<Config, Action, Push, Slide, Api>;
using Sender = rt::Sender<Command>;

// How the thread's lines leave: protocol lines through the host channel
// (which outlives the thread), `diag` one line on standard error (given
// without the program's prefix and line break).
struct Output {
  kit::Channel* channel = nullptr;
  std::function<void(const std::string&)> diag;
};

// Creates the inbox, starts the thread with no settings and an empty status,
// writing through the host channel `out`, and gives the sending end. The
// thread lives as long as the process.
Sender start(kit::Channel& out);

}  // namespace ferntile::obs
