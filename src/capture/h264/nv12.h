#pragma once
// RGBA or BGRA to NV12 with the integer BT.601 (video range) coefficients.

#include <cstddef>
#include <cstdint>

#include "capture/common/shared.h"

namespace capture::h264 {

// Where the converted picture goes: a luma plane and an interleaved Cb, Cr
// plane at half height, each with its own row length in bytes.
struct Nv12Planes {
  std::uint8_t* y = nullptr;
  std::size_t y_stride = 0;
  std::uint8_t* uv = nullptr;
  std::size_t uv_stride = 0;
};

// Bytes a picture of `width` x `height` needs in `EncInput::pixels`.
std::uint64_t input_bytes(std::uint32_t width, std::uint32_t height);

// Converts the top-left `w` x `h` pixels of `in` (w, h even and no larger than
// the picture; the pixels hold at least `input_bytes`). An odd last column or
// row of the picture is left out.
void to_nv12(const EncInput& in, std::uint32_t w, std::uint32_t h, const Nv12Planes& out);

// Converts only `r` of the top-left `w` x `h` pixels, widened to even edges
// (a chroma sample covers 2 x 2 pixels) and cut to `w` x `h`.
void to_nv12_part(const EncInput& in, std::uint32_t w, std::uint32_t h, Rect r, const Nv12Planes& out);

}  // namespace capture::h264
