#pragma once
// Key codes (platform/keycodes.h) as the keyboard tables of both desktop
// backends know them.

#include <cstdint>

namespace platform {

// The XKB key name ("AC01") of a position code, nullptr for other codes.
const char* position_name(std::uint16_t code);

// The keysym of a code that is not a position code, 0 when there is none.
std::uint32_t code_keysym(std::uint16_t code);

}  // namespace platform
