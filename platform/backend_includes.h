#pragma once
// What platform/backend_functions.inc needs, for the backends' headers.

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
