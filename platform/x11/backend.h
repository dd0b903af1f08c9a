#pragma once
// The X11 backend's side of the platform functions and classes, as listed in
// platform/backend_functions.inc and platform/backend_classes.inc; called by
// platform/dispatch/dispatch.cpp when this process chose X11.

#include "platform/backend_includes.h"

namespace platform::x11 {
#define QM_PLATFORM_FUNCTION QM_PLATFORM_DECLARE
#include "platform/backend_functions.inc"
#include "platform/backend_classes.inc"
}  // namespace platform::x11
