#pragma once
// The live thread: owns the Twitch and YouTube logins, tokens, figures and
// actions; fed through its inbox.

#include "live/state.h"
#include "rt/channel.h"

namespace live {

using Inbox = rt::Receiver<Command>;
using CommandSender = rt::Sender<Command>;

// Runs commands and the due polls until every sender is gone; waits at most
// 1 s for a command, so flows and figures are looked at every second.
void run(State& st, Inbox& inbox);

// Starts the thread with tokens.json loaded; the sender feeds it.
CommandSender start(Io io, Endpoints endpoints);

// Opens an address with xdg-open in a session of its own (a stop of the
// extension's process group leaves the browser alone); a thread reaps it.
// A failure to start is written to standard error.
void open_with_xdg(const std::string& uri);

}  // namespace live
