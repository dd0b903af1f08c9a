#pragma once
// The body of a capture session's grab thread: one picture of the display per
// tick, scaled into the mirror box when there is one, into the session's
// mailbox, and to the H.264 encoder thread while somebody watches H.264.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "capture/frame.h"
#include "capture/common/latest_slot.h"
#include "capture/common/shared.h"
#include "rt/cancel.h"

namespace capture::macos_backend {

// One tick at `fps` (at least 1): 1000 / fps whole milliseconds, 0 above 1000.
std::chrono::milliseconds tick_length(std::uint32_t fps);

// Runs on the calling thread until `token` is cancelled. `display` is an index
// into the monitor list; the display chosen first is followed by its id.
void grab_loop(std::size_t display, std::uint32_t fps, rt::CancelToken token,
               std::shared_ptr<LatestSlot<RawFrame>> mailbox, SharedRef shared);

}  // namespace capture::macos_backend
