// Which outputs may carry the virtual display, and in which order: a pure
// choice over what RandR says of each output.
#include <gtest/gtest.h>

#include "platform/x11/output_choice.h"

using platform::VirtualKind;
using platform::x11::outputs_to_try;
using platform::x11::SeenOutput;

namespace {
// A connector as most cases need it: dark, with a CRTC free to light it and not showing our
// picture. By default nothing is plugged in; passing true leaves the connection as the one
// difference.
SeenOutput off(std::string name, bool connected = false) { return {std::move(name), connected, true, true, false}; }
std::vector<std::string> names(const std::vector<platform::x11::OutputPick>& picks) {
  std::vector<std::string> out;
  for (const auto& p : picks) {
    // Any kind but FreeOutput reads as spare here, so a GrownScreen pick would also come out as
    // "(spare)".
    out.push_back(p.name + (p.kind == VirtualKind::FreeOutput ? " (free)" : " (spare)"));
  }
  return out;
}
}  // namespace

// The starting kind cuts off the kinds before it: from SpareOutput both lists are tried, from
// FreeOutput only the second, from GrownScreen neither.
TEST(OutputChoice, SpareKindsFirstThenConnectorsWithNothingPluggedIn) {
  const SeenOutput panel{"eDP-1", true, false, false, false};
  // Lit, yet still to be picked: showing our picture outweighs not being off.
  SeenOutput lit_by_us = off("DP-2");
  lit_by_us.off = false;
  lit_by_us.shows_ours = true;
  // Differs from a usable free connector in the CRTC alone, so that must be what excludes it.
  SeenOutput no_crtc = off("HDMI-2");
  no_crtc.free_crtc = false;
  struct Case {
    const char* name;
    std::vector<SeenOutput> seen;
    VirtualKind from;
    // Order counts: within one kind the picks keep the order of seen, as HDMI-1 before DP-1 shows.
    std::vector<std::string> want;
  } cases[] = {
      {"the dummy driver", {{"DUMMY0", true, false, false, false}, off("DUMMY1"), off("DUMMY2")},
       VirtualKind::SpareOutput, {"DUMMY1 (spare)", "DUMMY2 (spare)"}},
      {"a laptop: free connectors after its panel", {panel, off("HDMI-1"), off("DP-1")}, VirtualKind::SpareOutput,
       {"HDMI-1 (free)", "DP-1 (free)"}},
      {"VIRTUAL before a free connector whatever the screen's order", {panel, off("HDMI-1"), off("VIRTUAL1")},
       VirtualKind::SpareOutput, {"VIRTUAL1 (spare)", "HDMI-1 (free)"}},
      {"a connector with a monitor plugged in but off is the user's", {panel, off("HDMI-1", true)},
       VirtualKind::SpareOutput, {}},
      {"ours from a killed run, and one without a CRTC to light it", {panel, lit_by_us, no_crtc},
       VirtualKind::SpareOutput, {"DP-2 (free)"}},
      {"after a spare output refused: the free ones only", {off("VIRTUAL1"), off("HDMI-1")}, VirtualKind::FreeOutput,
       {"HDMI-1 (free)"}},
      {"the grown screen asked for: no output", {off("VIRTUAL1"), off("HDMI-1")}, VirtualKind::GrownScreen, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(names(outputs_to_try(c.seen, c.from)), c.want);
  }
}
