#pragma once
// The key calls the scripted platform records, as the tests write them.
#include <cstdint>

#include "platform/fake/fake_keys.h"

namespace quillpadtest {

inline platform::fake::KeyboardCall down(std::uint16_t c) { return platform::fake::KeyCall{c, true}; }
inline platform::fake::KeyboardCall up(std::uint16_t c) { return platform::fake::KeyCall{c, false}; }

}  // namespace quillpadtest
