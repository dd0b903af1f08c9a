/*
 * Picks outputs by name prefix and state, in one pass per kind, so each kind keeps the order of
 * `seen`.
 */
#include "platform/x11/output_choice.h"

namespace platform::x11 {

bool spare_kind(std::string_view name) { return name.starts_with("DUMMY") || name.starts_with("VIRTUAL"); }

std::vector<OutputPick> outputs_to_try(const std::vector<SeenOutput>& seen, VirtualKind from) {
  // An output that already shows our mode is lit, so it qualifies without a free CRTC.
  auto usable = [](const SeenOutput& o) { return (o.off && o.free_crtc) || o.shows_ours; };
  std::vector<OutputPick> picks;
  if (from == VirtualKind::SpareOutput) {
    for (const auto& o : seen) {
      if (spare_kind(o.name) && usable(o)) {
        picks.push_back({o.name, VirtualKind::SpareOutput});
      }
    }
  }
  // Starting from SpareOutput runs both passes: usable HDMI-1 (unplugged) and DUMMY0, seen in that
  // order, give DUMMY0, then HDMI-1.
  if (from == VirtualKind::SpareOutput || from == VirtualKind::FreeOutput) {
    for (const auto& o : seen) {
      // A connector with a panel on it is the user's, lit or not.
      if (!spare_kind(o.name) && !o.connected && usable(o)) {
        picks.push_back({o.name, VirtualKind::FreeOutput});
      }
    }
  }
  return picks;
}

}  // namespace platform::x11
