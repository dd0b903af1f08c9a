#pragma once
// The box mirrored pictures are scaled into, set by the virtual display when
// it mirrors a monitor and read by the grab loop on every picture.

#include <atomic>
#include <cstdint>

namespace capture::macos_backend {
// 0 = no limit; else the longer side in the high 32 bits and the shorter side
// in the low 32 bits.
inline std::atomic<std::uint64_t> FIT_SIZE{0};
}  // namespace capture::macos_backend
