#pragma once
// Pointer samples from the phones and the rectangle of the display they land
// on. One left button and one pen exist for the whole desktop: the
// button-down and pen-in-proximity state is shared by all phones.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "rt/error.h"

namespace input {

enum class PointerPhase { Down, Move, Up };

std::string_view phase_name(PointerPhase p);  // "Down", "Move", "Up"

struct PointerSample {
  double x = 0;  // 0..1 across the display
  double y = 0;
  double pressure = 0;
  std::int32_t tilt_x = 0;  // degrees
  std::int32_t tilt_y = 0;
  PointerPhase phase = PointerPhase::Move;
  bool is_pen = false;
  bool operator==(const PointerSample&) const = default;
};

// A display's rectangle in global desktop coordinates.
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// "ScreenRect { x: 0, y: 0, width: 1920, height: 1080 }"
std::string debug_string(const ScreenRect& r);

// The process-wide pen-pressure switch, read on every injected pen event.
inline std::atomic<bool> PEN_PRESSURE{true};

}  // namespace input

namespace input::macos_backend {

// True between an injected Down and the next Up: moves in between are drags.
inline std::atomic<bool> BUTTON_DOWN{false};
// True between a proximity enter and the next leave that we posted.
inline std::atomic<bool> PEN_IN_PROXIMITY{false};

// The rectangle of the display at `index` in the monitor list, or
// "no monitor at index {}".
rt::Result<ScreenRect> rect_for_display(std::size_t index);

// Injects one sample at its place inside `rect`; failures are logged.
void inject(const ScreenRect& rect, const PointerSample& sample);

// Posts a tablet proximity event and records the new state; fails silently
// (the state stays) where there is no tablet device.
void post_proximity(bool enter);

// Where a sample lands: n clamped to 0..1 across the rectangle, the far edge
// on the last pixel. In global coordinates.
double map_axis(double n, std::int32_t origin, std::uint32_t size);

}  // namespace input::macos_backend
