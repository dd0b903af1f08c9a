#pragma once
// Key chords pressed and released with counted keys and modifiers, shared by
// every phone: a key or modifier held by one button is not pressed again by
// another, and goes up when the last holder lets go. Also the shaping of the
// phone's raw "mouse" and "dial" numbers.

#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "extensions/keychord/keychord.h"
#include "platform/input.h"
#include "rt/json.h"

namespace quillpad {

struct KeyInjector {
  std::map<std::uint16_t, std::uint32_t> key_counts;  // only codes held at least once
  std::array<std::uint32_t, keychord::MODIFIER_KEYS.size()> modifier_counts{};
};

// Each gives the number of key events that could not be sent; the counts
// change all the same.
int key_down(KeyInjector& injector, const keychord::KeyChord& chord);
int key_up(KeyInjector& injector, const keychord::KeyChord& chord);

// Failures are skipped silently.
void move_pointer_by(std::int32_t dx, std::int32_t dy);
void scroll_step(platform::ScrollDirection direction);

struct PointerMove {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  bool operator==(const PointerMove&) const = default;
};
// "dx" and "dy" of a "mouse" message, clamped to ±200 and rounded (halves
// away from zero); nothing when both are 0.
std::optional<PointerMove> shape_mouse(const rt::Json& msg);
// "steps" of a "dial" message: an integer clamped to ±20, else 0.
std::int64_t shape_dial(const rt::Json& msg);

}  // namespace quillpad
