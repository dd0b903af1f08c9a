#pragma once
// Saturating conversions: values from outside never wrap.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace rt {

// A floating-point value truncated toward zero into an integer type, clamped to
// its limits; NaN gives 0.
template <std::integral To, std::floating_point From>
constexpr To saturating_cast(From v) {
  if (std::isnan(v)) {
    return 0;
  }
  if (v <= static_cast<From>(std::numeric_limits<To>::min())) {
    return std::numeric_limits<To>::min();
  }
  if (v >= static_cast<From>(std::numeric_limits<To>::max())) {
    return std::numeric_limits<To>::max();
  }
  return static_cast<To>(std::trunc(v));
}

// An integer clamped into another integer type.
template <std::integral To, std::integral From>
constexpr To saturating_cast(From v) {
  if (std::cmp_less(v, std::numeric_limits<To>::min())) {
    return std::numeric_limits<To>::min();
  }
  if (std::cmp_greater(v, std::numeric_limits<To>::max())) {
    return std::numeric_limits<To>::max();
  }
  return static_cast<To>(v);
}

// Frame rates from outside (API bodies, command-line flags, a phone's report)
// are kept to what a display can show.
inline constexpr std::uint32_t MIN_FPS = 1;
inline constexpr std::uint32_t MAX_FPS = 240;

template <std::integral From>
constexpr std::uint32_t clamp_fps(From v) {
  if (std::cmp_less(v, MIN_FPS)) {
    return MIN_FPS;
  }
  if (std::cmp_greater(v, MAX_FPS)) {
    return MAX_FPS;
  }
  return static_cast<std::uint32_t>(v);
}

// A side of a picture or display from outside: at least one pixel (the upper
// bound is the display server's to give).
constexpr std::int32_t at_least_one(std::int32_t v) { return v < 1 ? 1 : v; }

}  // namespace rt
