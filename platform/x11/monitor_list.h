#pragma once
// The monitor list of the X11 backend is kept between calls (a pointer
// sample and a picture each need it) and read again only when the server
// tells of a change: RandR's screen, CRTC and output notifies, and the root
// window's ConfigureNotify, which is all a monitor set or deleted without an
// output (XRRSetMonitor) sends.

namespace platform::x11 {

// The next platform::monitors() reads the list again: for this process's own
// changes, whose notifies may reach the kept connection a moment after the
// change's caller has gone on.
void forget_monitors();

}  // namespace platform::x11
