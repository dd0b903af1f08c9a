#pragma once
// A virtual display, made one of three ways, tried in this order:
// - a spare output of the display server that accepts modes we add (X11: the
//   dummy driver's DUMMYn or a driver's VIRTUALn RandR outputs), enabled to
//   the right of the other outputs so the desktop extends onto it;
// - a free output: a real connector with nothing plugged in (HDMI-n, DP-n),
//   given a mode and lit the same way, where the driver drives it;
// - where no output is spare or free (an ordinary GPU driver), the screen itself grown
//   to the right with a monitor of ours declared over the new area (X11: a
//   RandR 1.5 monitor with no output). Window managers see it as a monitor and
//   capture reads it from the root window; nothing lights it up.
// Once made it is listed by platform::monitors() under `id`.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "rt/error.h"

namespace platform {

enum class VirtualKind { SpareOutput, FreeOutput, GrownScreen };

struct VirtualOutput {
  std::uint64_t id = 0;  // the id platform::monitors() gives it (X11: the output's or monitor's name atom)
  std::string name;      // "DUMMY1", "QUILLMAR-VD"
  VirtualKind kind = VirtualKind::SpareOutput;
};

// Largest mode the server allows on this output next to the other outputs.
struct VirtualOutputLimits {
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
};

struct OutputMode {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double refresh = 0;  // Hz, from the mode's timings
};

// What a diagnostic shows of an output.
struct OutputState {
  bool online = false;  // listed as a monitor
  bool active = false;  // driven by a CRTC
  bool mirror = false;  // shares its CRTC with another output
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<OutputMode> mode;
};

// Whether a virtual display can be made right now, either way (without
// claiming anything).
bool vdisplay_supported();

// The first way to make one, starting at `from` in the order above (a spare
// output, a free output, the grown screen); or an error saying why none can
// be had.
rt::Result<VirtualOutput> vdisplay_claim(VirtualKind from = VirtualKind::SpareOutput);

// Removes what a run that ended without cleaning up left of a grown screen:
// a monitor of ours, and the screen's size from before it. Call it only while
// this process has no virtual display.
rt::Result<void> vdisplay_remove_stale();

rt::Result<VirtualOutputLimits> vdisplay_limits(const VirtualOutput& out);

// Gives the output a new mode of width x height at `refresh` Hz and enables it
// right of the other outputs, growing the screen as needed; the previous mode
// of ours is removed. For a grown screen: sizes the screen and our monitor.
// Sizes beyond vdisplay_limits() fail.
rt::Result<void> vdisplay_apply(const VirtualOutput& out, std::uint32_t width, std::uint32_t height, double refresh);

// Turns the output off, removes the modes we made and shrinks the screen back
// (for a grown screen: removes our monitor, and the screen gets its old size).
rt::Result<void> vdisplay_release(const VirtualOutput& out);

// Whether the pointer can enter the display (and so touch and pen reach
// it): it is moved to the display's centre, read back and put where it was.
// X11 keeps the pointer on lit CRTCs; a grown screen lifts that where the
// server has panning (Xorg), not elsewhere (Xvfb, Xwayland).
rt::Result<bool> vdisplay_pointer_reaches(const VirtualOutput& out);

rt::Result<OutputState> vdisplay_state(const VirtualOutput& out);
rt::Result<std::vector<OutputMode>> vdisplay_modes(const VirtualOutput& out);

// CVT (VESA Coordinated Video Timings, normal blanking) for a mode. `width`
// is kept exactly; the blanking is computed on it rounded up to 8 pixels.
struct ModeTimings {
  std::uint32_t width = 0;
  std::uint32_t hsync_start = 0;
  std::uint32_t hsync_end = 0;
  std::uint32_t htotal = 0;
  std::uint32_t height = 0;
  std::uint32_t vsync_start = 0;
  std::uint32_t vsync_end = 0;
  std::uint32_t vtotal = 0;
  std::uint64_t dot_clock_hz = 0;  // fits the protocol's 32 bits
  bool operator==(const ModeTimings&) const = default;
  double refresh() const;
};

// Refresh is clamped to 1..480 Hz; width and height to 1..32767.
ModeTimings cvt_timings(std::uint32_t width, std::uint32_t height, double refresh);

}  // namespace platform
