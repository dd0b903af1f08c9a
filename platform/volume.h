#pragma once
// The output volume: the default output device's volume as a fraction
// (X11 desktops: the PulseAudio server's default sink, also served by
// PipeWire). One connection is kept and opened again after it is lost.

#include <optional>
#include <variant>

namespace platform {

enum class VolumeFault {
  NoDevice,     // no sound server, or it has no default output
  Unreadable,   // the output's volume cannot be read
  NotSettable,  // the output refused the new volume
};

// 0..1: the loudest channel against the output's normal (100 %) volume,
// at most 1.
std::variant<float, VolumeFault> output_volume();

// Sets the loudest channel to `value` (clamped to 0..1) and the others in
// proportion, so the balance stays.
std::optional<VolumeFault> set_output_volume(float value);

}  // namespace platform
