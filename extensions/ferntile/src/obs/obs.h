#pragma once
// The OBS thread: owns the connection to OBS Studio for the life of the
// process and is reached only through its inbox.

#include <string>
#include <variant>

#include "rt/channel.h"
#include "rt/json.h"

namespace ferntile::obs {

using rt::Json;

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

// Creates the inbox, starts the thread and gives the sending end.
Sender start();

}  // namespace ferntile::obs
