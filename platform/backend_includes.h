#pragma once
// What the backends' headers need to declare the lists of
// platform/backend_functions.inc and platform/backend_classes.inc.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/capture.h"
#include "platform/cursor.h"
#include "platform/display.h"
#include "platform/input.h"
#include "platform/permissions.h"
#include "platform/typing.h"
#include "platform/vdisplay.h"
#include "platform/windows.h"

// A list's result type comes in parentheses, so that its commas stay in it.
#define QM_PLATFORM_UNPAREN(...) __VA_ARGS__

// A line of platform/backend_functions.inc as a declaration.
#define QM_PLATFORM_DECLARE(result, name, parameters, arguments) QM_PLATFORM_UNPAREN result name parameters;
