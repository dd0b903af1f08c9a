#pragma once
// Where a window goes when it moves to another display: the same offset from
// the display's top left, shrunk to fit and kept inside it.

#include <optional>
#include <vector>

#include "platform/display.h"
#include "platform/windows.h"

namespace ferntile::actions {

// The display that holds the frame's centre (left and top edges included,
// right and bottom excluded), else `main`.
const platform::Monitor& display_of(const platform::Rect& frame, const std::vector<platform::Monitor>& displays,
                                    const platform::Monitor& main);

// The frame's new place on `target`, or nothing when it is on `target` already.
std::optional<platform::Rect> place_on(const platform::Rect& frame, const std::vector<platform::Monitor>& displays,
                                       const platform::Monitor& main, const platform::Monitor& target);

// The primary display, else the first; nothing for an empty list.
std::optional<platform::Monitor> main_display(const std::vector<platform::Monitor>& displays);

}  // namespace ferntile::actions
