#pragma once
// The X11 backend's side of the platform functions (platform/backend_functions.inc),
// called by platform/linux/dispatch.cpp when this process chose X11.

#include "platform/backend_includes.h"

namespace platform::x11 {
#include "platform/backend_functions.inc"
}  // namespace platform::x11
