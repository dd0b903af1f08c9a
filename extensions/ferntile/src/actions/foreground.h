#pragma once
// The foreground-application watch: which application is in front, and the
// ones recently in front, for the phones.

#include <optional>
#include <string>
#include <vector>

namespace ferntile::foreground {

// Starts the watch; it runs until the process ends.
void start();

// The application last seen in front (none until the first look finds one).
std::optional<std::string> current_app();

// Most recent first, at most 15.
std::vector<std::string> recent_apps();

}  // namespace ferntile::foreground
