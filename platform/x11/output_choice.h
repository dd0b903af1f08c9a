#pragma once
// Which RandR outputs may carry the virtual display, in the order to try
// them: the spare kinds first (DUMMYn, VIRTUALn: nothing but a picture nobody
// sees), then real connectors with nothing plugged in (HDMI-n, DP-n), which
// a driver may or may not drive. An output qualifies when it is off with a
// CRTC free for it, or lit with a mode of ours alone (what a run that ended
// without cleaning up left).

#include <string>
#include <vector>

#include "platform/vdisplay.h"

namespace platform::x11 {

struct SeenOutput {
  std::string name;
  bool connected = false;  // RandR says something is plugged in
  bool off = true;         // no CRTC drives it
  bool free_crtc = false;  // one of its CRTCs drives nothing
  bool shows_ours = false;  // its CRTC shows a mode of ours, and only this output
};

struct OutputPick {
  std::string name;
  VirtualKind kind = VirtualKind::SpareOutput;  // SpareOutput or FreeOutput
};

// The outputs to try, from `from` on (SpareOutput: every one; FreeOutput:
// the free ones only), in the screen's order within each kind.
std::vector<OutputPick> outputs_to_try(const std::vector<SeenOutput>& seen, VirtualKind from);

// Outputs that exist only to carry a picture nobody sees on a panel.
bool spare_kind(std::string_view name);

}  // namespace platform::x11
