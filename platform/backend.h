#pragma once
// Which desktop backend serves the platform functions in this process. The
// real build has two, X11 and GNOME on Wayland; the choice is made once, on
// first use, and kept for the process's life. The test build links the fake
// instead and has no choice to make.

#include <string>
#include <string_view>

namespace platform {

enum class Backend { X11, GnomeWayland };

struct BackendChoice {
  Backend backend = Backend::X11;
  std::string reason;  // what was found, for the start-up log line
};

// Chosen on the first call (from any thread), the same answer afterwards.
const BackendChoice& desktop_backend();

// "x11", "gnome-wayland".
std::string_view backend_name(Backend b);

}  // namespace platform

namespace platform {

// Where the platform layer's own notes go (a session that fell back to the
// portal, and why). Set once at start by the program; until then, and in
// programs that never set it, they go to standard error.
using BackendLog = void (*)(std::string_view line);
void set_backend_log(BackendLog log);
void backend_note(std::string_view line);

}  // namespace platform
