#pragma once
// The uinput tablet both desktop backends write the pen to, where
// /dev/uinput is writable (else every write fails and the caller sends the
// pen as the mouse).

#include <functional>
#include <string>
#include <vector>

#include "platform/input.h"
#include "rt/error.h"

namespace platform {

// How the backend tells that the desktop took the new device (X11: the server
// lists it); no check where the desktop cannot say (the compositor's libinput
// takes it from udev).
inline constexpr const char* PEN_DEVICE_NAME = "Quillmar Pen";

struct TabletPickup {
  std::function<bool()> check;
  std::string refusal;  // the error when `check` never says yes
};

// Onto the pen device, made when first needed; a failure to make it is
// remembered for the process.
rt::Result<void> write_pen_events(const std::vector<pen::Event>& events, const TabletPickup& picked_up);

// The step of a stroke a mouse event type is.
pen::Step pen_step(MouseEventType t);

}  // namespace platform
