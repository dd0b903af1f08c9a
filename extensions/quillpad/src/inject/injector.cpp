/*
 * Turns key chords into platform key events and phone messages into bounded numbers. key_down and
 * key_up share the counts in KeyInjector and post only when a count leaves or returns to zero, so
 * each key_down needs one key_up with the same chord.
 */
#include "extensions/quillpad/src/inject/injector.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillpad {

namespace {

int post(std::uint16_t code, bool down) { return platform::post_key(code, down) ? 0 : 1; }

}  // namespace

int key_down(KeyInjector& injector, const keychord::KeyChord& chord) {
  int failed = 0;
  for (std::size_t i = 0; i < keychord::MODIFIER_KEYS.size(); ++i) {
    // Modifiers go down before the key, so that it arrives already modified.
    if ((chord.modifiers & keychord::MODIFIER_KEYS[i].bit) != 0 && injector.modifier_counts[i]++ == 0) {
      failed += post(keychord::MODIFIER_KEYS[i].code, true);
    }
  }
  if (chord.has_key && injector.key_counts[chord.code]++ == 0) {
    failed += post(chord.code, true);
  }
  return failed;
}

int key_up(KeyInjector& injector, const keychord::KeyChord& chord) {
  int failed = 0;
  if (chord.has_key) {
    auto it = injector.key_counts.find(chord.code);
    if (it != injector.key_counts.end() && --it->second == 0) {
      injector.key_counts.erase(it);
      failed += post(chord.code, false);
    }
  }
  // Releases in the reverse of key_down's order; testing before the decrement keeps the unsigned
  // index from wrapping inside the body.
  for (std::size_t i = keychord::MODIFIER_KEYS.size(); i-- > 0;) {
    auto& count = injector.modifier_counts[i];
    // An unmatched release stops at count > 0 instead of wrapping the unsigned count.
    if ((chord.modifiers & keychord::MODIFIER_KEYS[i].bit) != 0 && count > 0 && --count == 0) {
      failed += post(keychord::MODIFIER_KEYS[i].code, false);
    }
  }
  return failed;
}

void move_pointer_by(std::int32_t dx, std::int32_t dy) { (void)platform::move_pointer_by(dx, dy); }

void scroll_step(platform::ScrollDirection direction) { (void)platform::post_scroll(direction); }

std::optional<PointerMove> shape_mouse(const rt::Json& msg) {
  auto shaped = [&](const char* key) {
    const double v = rt::number_member(msg, key).value_or(0.0);
    // Clamping first keeps the cast in range: 900 gives 200, -2.5 gives -3.
    return static_cast<std::int32_t>(std::round(std::clamp(v, -200.0, 200.0)));
  };
  PointerMove m{shaped("dx"), shaped("dy")};
  if (m.dx == 0 && m.dy == 0) {
    return std::nullopt;
  }
  return m;
}

std::int64_t shape_dial(const rt::Json& msg) {
  const rt::Json* steps = rt::member(msg, "steps");
  if (steps == nullptr || !steps->is_number_integer()) {
    return 0;
  }
  if (steps->is_number_unsigned()) {
    const auto u = steps->get<std::uint64_t>();
    // 500 gives 20, but a value above the int64 maximum gives 0.
    return u > std::uint64_t(std::numeric_limits<std::int64_t>::max()) ? 0 : std::min<std::int64_t>(std::int64_t(u), 20);
  }
  return std::clamp<std::int64_t>(steps->get<std::int64_t>(), -20, 20);
}

}  // namespace quillpad
