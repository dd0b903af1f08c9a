#pragma once
// The X connection of pointer and pen injection, shared by XTest and the
// uinput pen (which needs the screen size for its absolute axes).

#include <cstdint>
#include <utility>

#include "platform/x11/cached_display.h"

namespace platform::x11 {

CachedDisplay& input_connection();

// With input_connection().mutex() held: the root window's size right now.
rt::Result<std::pair<std::uint32_t, std::uint32_t>> root_size(Display* d);

}  // namespace platform::x11
