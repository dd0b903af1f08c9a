#pragma once
// The GNOME-Wayland backend's side of the platform functions and classes, as listed in
// platform/backend_functions.inc and platform/backend_classes.inc; called by
// platform/dispatch/dispatch.cpp when this process chose GNOME on Wayland.

#include "platform/backend_includes.h"

namespace platform::gnome {
#define QM_PLATFORM_FUNCTION QM_PLATFORM_DECLARE
#include "platform/backend_functions.inc"
#include "platform/backend_classes.inc"
}  // namespace platform::gnome
