#pragma once
// The GNOME-Wayland backend's side of the platform functions (platform/backend_functions.inc),
// called by platform/linux/dispatch.cpp when this process chose GNOME on Wayland.

#include "platform/backend_includes.h"

namespace platform::gnome {
#include "platform/backend_functions.inc"
}  // namespace platform::gnome
