#pragma once
// The body of a capture session's grab thread: a picture of the display each
// time it changes, at most one a tick, scaled into the mirror box when there
// is one, into the session's mailbox, and to the H.264 encoder thread while
// somebody watches H.264. While nobody watches nothing is grabbed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "capture/frame.h"
#include "capture/common/latest_slot.h"
#include "capture/common/shared.h"
#include "platform/capture.h"
#include "rt/cancel.h"

namespace capture::macos_backend {

// One tick at `fps` (at least 1): 1000 / fps whole milliseconds, 0 above 1000.
std::chrono::milliseconds tick_length(std::uint32_t fps);

// Without a change the last picture is taken again this often, so a viewer
// that lost one (or joined without asking) is never left without a picture.
inline constexpr std::chrono::seconds REPEAT_AFTER{1};

// Once nobody has watched for this long, the grabber lets go of what it keeps
// for the next picture (its pictures, the segments the display server reads
// into, its connection) and the freed memory goes back to the system: a
// viewer coming back costs one whole picture, a stream nobody watches costs
// nothing.
inline constexpr std::chrono::seconds RELEASE_AFTER{3};

// Runs on the calling thread until `token` is cancelled (`wake` is notified
// then, and whenever a picture is wanted at once). `display` is an index into
// the monitor list; the display chosen first is followed by its id. `fixed`
// grabs on every tick, changed or not (the old pacing, for comparisons).
void grab_loop(std::size_t display, std::uint32_t fps, rt::CancelToken token,
               std::shared_ptr<LatestSlot<RawFrame>> mailbox, SharedRef shared,
               std::shared_ptr<const platform::GrabWake> wake, bool fixed = false);

// Whether QUILLMAR_CAPTURE_TICK asks for a grab on every tick (1).
bool fixed_tick_from_env();

}  // namespace capture::macos_backend
