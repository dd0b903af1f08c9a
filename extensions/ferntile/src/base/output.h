#pragma once
// The program's diagnostics on standard error, each line beginning
// "ferntile: ", and its toast to a phone. Protocol lines go through the one
// channel to the host (extensions/kit/channel.h) that the program hands to
// the panel, the actions and its threads.

#include <string_view>

#include "extensions/kit/channel.h"
#include "rt/json.h"

namespace ferntile {

using rt::Json;

// {"kind": "toast", "text": text} to one target.
void send_toast(kit::Channel& out, std::string_view to, std::string_view text);

// "ferntile: <text>" and a line break on standard error, in one write.
void log_error(std::string_view text);

}  // namespace ferntile
