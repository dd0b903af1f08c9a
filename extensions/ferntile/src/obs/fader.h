#pragma once
// OBS's fader: the position of a volume slider (0 to 1) against the input's
// level in dB, -96 dB and below at the bottom, 0 dB at the top.

#include <optional>

#include "rt/json.h"

namespace ferntile::obs {

// The fader position for an `inputVolumeDb` value; 0 for anything that is not a
// number.
double fader_level(const rt::Json& db);

// The dB value that puts the fader at `v`; nothing at 0 or below, where the
// input is set to silence through its multiplier instead.
std::optional<double> fader_db(double v);

}  // namespace ferntile::obs
