// Permission probes on X11: a real one-pixel XShm grab of the root window for
// screen capture, the XTEST extension for input injection.

#include <cstdlib>
#include <string_view>

#include <X11/extensions/XTest.h>

#include "platform/permissions.h"
#include "platform/x11/xlib.h"
#include "platform/x11/backend.h"

namespace platform::x11 {

namespace {

bool wayland_session() {
  const char* wd = std::getenv("WAYLAND_DISPLAY");
  const char* st = std::getenv("XDG_SESSION_TYPE");
  return (wd != nullptr && *wd != '\0') || (st != nullptr && std::string_view(st) == "wayland");
}

bool shm_grab_works(Display* d) {
  int major = 0;
  int minor = 0;
  Bool pixmaps = False;
  if (XShmQueryVersion(d, &major, &minor, &pixmaps) == False) {
    return false;
  }
  auto seg = x11::ShmImage::create(d, 1, 1);
  if (!seg) {
    return false;
  }
  x11::ErrorTrap trap(d);
  bool ok = XShmGetImage(d, DefaultRootWindow(d), (*seg)->image(), 0, 0, AllPlanes) != False;
  ok = trap.check("XShm probe").ok() && ok;
  return ok;
}

}  // namespace

PermissionState permissions() {
  PermissionState out;
  auto display = x11::open_display();
  if (!display) {
    return out;
  }
  Display* d = display->get();
  out.screen_capture = !wayland_session() && shm_grab_works(d);
  int event_base = 0;
  int error_base = 0;
  int major = 0;
  int minor = 0;
  out.accessibility = XTestQueryExtension(d, &event_base, &error_base, &major, &minor) != False;
  return out;
}

bool request_permission(std::string_view which) {
  (void)which;  // X11 grants both without asking; there is no settings pane to open
  return false;
}

}  // namespace platform::x11
