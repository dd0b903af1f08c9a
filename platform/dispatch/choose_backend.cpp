/*
 * Settles once per process which desktop backend to use, from the environment and from what the
 * session offers, and keeps the reason in words beside the choice. Without a sign of Wayland
 * neither probe runs; with one, the compositor's own interfaces come before the portal, and X11 is
 * the last resort.
 */
#include <cstdlib>
#include <string_view>

#include "platform/backend.h"
#include "platform/gnome/mutter_session.h"
#include "platform/gnome/portal.h"

namespace platform {

namespace {

bool wayland_session() {
  const char* wd = std::getenv("WAYLAND_DISPLAY");
  const char* st = std::getenv("XDG_SESSION_TYPE");
  // Either sign is enough, and an empty WAYLAND_DISPLAY counts as unset: "wayland-0" with
  // XDG_SESSION_TYPE=x11 still gives true.
  return (wd != nullptr && *wd != '\0') || (st != nullptr && std::string_view(st) == "wayland");
}

BackendChoice choose() {
  if (!wayland_session()) {
    return {Backend::X11, "no Wayland session (neither WAYLAND_DISPLAY nor XDG_SESSION_TYPE=wayland)"};
  }
  if (gnome::mutter_present()) {
    return {Backend::GnomeWayland, "a Wayland session whose compositor offers screen casts and remote desktop"};
  }
  if (gnome::portal_present()) {
    return {Backend::GnomeWayland,
            "a Wayland session without the compositor's own interfaces: through the desktop portal, which offers " +
                gnome::portal_offer().describe()};
  }
  return {Backend::X11,
          "a Wayland session with neither the compositor's screen-cast interfaces nor a desktop portal: X11, "
          "which reaches only Xwayland's windows"};
}

}  // namespace

const BackendChoice& desktop_backend() {
  // A function-local static: made once, by whichever thread asks first.
  static const BackendChoice chosen = choose();
  return chosen;
}

}  // namespace platform
