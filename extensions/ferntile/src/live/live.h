#pragma once
// The live thread: the Twitch and YouTube logins, tokens, statistics and
// actions, reached only through its inbox.

#include <string>
#include <variant>

#include "rt/channel.h"
#include "extensions/kit/channel.h"
#include "rt/json.h"

namespace ferntile::live {

using rt::Json;

// A new panel configuration (its youtube section carries the Google client
// merged in from secrets.json).
struct Config {
  Json config;
};
// One "twitch" or "youtube" action of a cell, for the phone `target`.
struct Action {
  Json action;
  std::string target;
};
// Send the live statistics to one phone.
struct Push {
  std::string target;
};
// A "<method> live/<op>" call of a page; the thread writes its ext-api-response.
struct ExtApi {
  std::string method;  // "" when the call had none
  std::string op;
  Json req_id;
  Json body;
};

using Command = std::variant<Config, Action, Push, ExtApi>;
using Sender = rt::Sender<Command>;

// Creates the inbox, starts the thread (which writes through the host
// channel `out`) and gives the sending end.
Sender start(kit::Channel& out);

}  // namespace ferntile::live
