#pragma once
// RGBA or BGRA to NV12, BT.601 video range, with libyuv's vector kernels:
// luma as the integer formula (66 R + 129 G + 25 B + 128) / 256 + 16, chroma
// from each 2 x 2 block's rounded mean, within one step of the same integers
// taken from the truncated mean.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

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

// Brings `out` up to date with `in`: only `in.changed` when `out` already
// holds the picture before it (`kept`), else the whole picture.
void update_nv12(const EncInput& in, std::uint32_t w, std::uint32_t h, bool kept, const Nv12Planes& out);

// update_nv12 for the rows [`band.first`, `band.second`) of the picture
// only (both even, or the second past the last row): bands that do not
// overlap can be brought up to date side by side.
void update_nv12_rows(const EncInput& in, std::uint32_t w, std::uint32_t h, bool kept,
                      std::pair<std::uint32_t, std::uint32_t> band, const Nv12Planes& out);

// `bands` bands of even height that cover `h` rows, top to bottom (fewer
// when there are too few rows); `bands` below 1 counts as 1.
std::vector<std::pair<std::uint32_t, std::uint32_t>> row_bands(std::uint32_t h, unsigned bands);

inline constexpr std::uint32_t MACROBLOCK = 16;

// One byte a 16 x 16 macroblock of a `w` x `h` picture, in raster order
// (partial blocks at the right and bottom edges count): 1 where no rectangle
// of `changed` touches the block, 0 where one does.
std::vector<std::uint8_t> unchanged_macroblocks(const std::vector<Rect>& changed, std::uint32_t w, std::uint32_t h);

}  // namespace capture::h264
