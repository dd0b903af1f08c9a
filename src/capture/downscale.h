#pragma once
// Scaling mirrored pictures down into the box the phone needs: every target
// pixel is the rounded mean of its box of source pixels (sums in 64 bits, so
// no box is too large), computed in bands of rows on a few threads.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "capture/common/worker_pool.h"

namespace capture {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

// The size a width x height picture takes in the box `fit` describes (0: no
// box; else the longer side in the high 32 bits and the shorter side in the
// low 32 bits, turned to match the picture's orientation). None when the
// picture stays as it is: no box, a box side of 0, or already inside the box.
std::optional<Size> fit_target(std::uint64_t fit, std::uint32_t width, std::uint32_t height);

// Downscale threads: the processors the program may use, at most 8.
unsigned downscale_workers();

// The RGBA (or BGRA) picture scaled down to `to` (not larger than the source
// in either direction), in bands of rows on the pool's workers.
std::vector<std::uint8_t> downscale(std::span<const std::uint8_t> pixels, Size from, Size to, WorkerPool& pool);

}  // namespace capture
