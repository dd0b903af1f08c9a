// The scripted backend has no sound server; the volume thread is tested
// against a real one.
#include "platform/volume.h"

namespace platform {

std::variant<float, VolumeFault> output_volume() { return VolumeFault::NoDevice; }

std::optional<VolumeFault> set_output_volume(float) { return VolumeFault::NoDevice; }

}  // namespace platform
