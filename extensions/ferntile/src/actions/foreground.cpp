#include "actions/foreground.h"

namespace ferntile::foreground {

// Until the watch is built nothing is ever in front.
void start() {}

std::optional<std::string> current_app() { return std::nullopt; }

std::vector<std::string> recent_apps() { return {}; }

}  // namespace ferntile::foreground
