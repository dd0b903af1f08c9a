#pragma once
// The foreground-application watch: which application is in front, and the
// ones recently in front, for the phones.

#include <optional>
#include <string>
#include <vector>

#include "extensions/kit/channel.h"

namespace ferntile::foreground {

// Starts the watch; it runs until the process ends and tells the phones
// through `out`.
void start(kit::Channel& out);

// The application in front at the last look (none when nothing was).
std::optional<std::string> current_app();

// Most recent first, at most 15.
std::vector<std::string> recent_apps();

// The front application's name now: its executable's file name, lower case.
std::optional<std::string> front_app();

// One look: a new front application becomes the current one, goes to the
// front of the recent list and is sent to every phone; nothing in front after
// something is sent as the name "".
void poll(kit::Channel& out);

inline constexpr std::size_t RECENT_MAX = 15;

}  // namespace ferntile::foreground
