#pragma once
// The virtual display where no output is spare: the screen grown to the right
// of every CRTC and a RandR 1.5 monitor of ours, with no output, declared over
// the new area. Window managers read it from the monitor list (and Xinerama,
// which the server derives from it); capture reads it from the root window.
// The screen's size from before is kept in a root window property, so a run
// that was killed is undone by the next one.

#include "platform/vdisplay.h"
#include "platform/x11/screen_layout.h"

namespace platform::x11::grown {

// Our monitor (a later run knows it by the prefix).
inline constexpr const char* MONITOR_NAME = "QUILLMAR-VD";

// The monitor to make, when the screen has room to grow to the right.
rt::Result<VirtualOutput> claim(const RandrSession& s);
rt::Result<VirtualOutputLimits> limits(const RandrSession& s);
// Under the caller's server grab.
rt::Result<void> apply(const RandrSession& s, const VirtualOutput& out, std::uint32_t width, std::uint32_t height,
                       double refresh);
// Removes every monitor of ours and gives the screen its old size back.
rt::Result<void> remove(const RandrSession& s);
rt::Result<OutputState> state(const RandrSession& s, const VirtualOutput& out);

}  // namespace platform::x11::grown
