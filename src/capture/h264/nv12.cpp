/*
 * Converts four-byte pixels to NV12 as a whole picture, by changed rectangles or by bands of rows,
 * and works out which macroblocks no change touched. The partial forms shift the source and plane
 * pointers and then use the same kernel as the whole one. Converting only the changes is right
 * only while the target still holds the previous picture, which the caller states with `kept`;
 * without that, or without a list of changes, everything asked for is converted.
 */
#include "capture/h264/nv12.h"

#include <libyuv/convert_from_argb.h>

#include <algorithm>

namespace capture::h264 {

namespace {

// libyuv names a format by its 32-bit word, least significant byte last:
// its "ARGB" is B, G, R, A in memory (the X server's order), its "ABGR" is
// R, G, B, A. Its kernels pick the widest instructions the processor has.
void convert(const std::uint8_t* src, std::size_t stride, std::uint32_t w, std::uint32_t h, bool bgra,
             const Nv12Planes& out) {
  const auto to = bgra ? libyuv::ARGBToNV12 : libyuv::ABGRToNV12;
  (void)to(src, static_cast<int>(stride), out.y, static_cast<int>(out.y_stride), out.uv,
           static_cast<int>(out.uv_stride), static_cast<int>(w), static_cast<int>(h));
}

}  // namespace

std::uint64_t input_bytes(std::uint32_t width, std::uint32_t height) {
  // Widened before multiplying: 4 x 32768 x 32768 is 2^32, which would wrap to 0 in 32 bits.
  return std::uint64_t{4} * width * height;
}

void to_nv12(const EncInput& in, std::uint32_t w, std::uint32_t h, const Nv12Planes& out) {
  // The row length comes from the picture's own width, not from `w`, which is one pixel less when
  // that width is odd.
  convert(in.pixels->data(), 4 * static_cast<std::size_t>(in.width), w, h, in.bgra, out);
}

void to_nv12_part(const EncInput& in, std::uint32_t w, std::uint32_t h, Rect r, const Nv12Planes& out) {
  // Starts round down and ends round up, so no chroma block is half done: x 3 with width 2 gives
  // columns 2 up to 6.
  const std::uint32_t x1 = std::min(r.x & ~1u, w);
  const std::uint32_t y1 = std::min(r.y & ~1u, h);
  const std::uint32_t x2 = std::min((r.x + r.width + 1) & ~1u, w);
  const std::uint32_t y2 = std::min((r.y + r.height + 1) & ~1u, h);
  if (x1 >= x2 || y1 >= y2) {
    return;
  }
  const std::size_t stride = 4 * static_cast<std::size_t>(in.width);
  const std::uint8_t* src = in.pixels->data() + y1 * stride + std::size_t{x1} * 4;
  // A chroma row serves two pixel rows, hence y1 / 2, but x1 is not halved: each pair of columns
  // has two bytes, so column 6 starts at byte 6.
  const Nv12Planes at{out.y + y1 * out.y_stride + x1, out.y_stride, out.uv + (y1 / 2) * out.uv_stride + x1,
                      out.uv_stride};
  convert(src, stride, x2 - x1, y2 - y1, in.bgra, at);
}

void update_nv12(const EncInput& in, std::uint32_t w, std::uint32_t h, bool kept, const Nv12Planes& out) {
  if (kept && in.changed) {
    for (const Rect& r : *in.changed) {
      to_nv12_part(in, w, h, r, out);
    }
  } else {
    to_nv12(in, w, h, out);
  }
}

void update_nv12_rows(const EncInput& in, std::uint32_t w, std::uint32_t h, bool kept,
                      std::pair<std::uint32_t, std::uint32_t> band, const Nv12Planes& out) {
  // Cuts a rectangle to the band. As band edges are even, the later widening stays inside: rows 5
  // to 15 in the band 8 to 16 become 8 to 15, then 8 to 16.
  const auto in_band = [&](const Rect& r) {
    // In 64 bits: y + height may pass 2^32.
    const std::uint64_t top = std::max<std::uint64_t>(r.y, band.first);
    const std::uint64_t bottom = std::min<std::uint64_t>(std::uint64_t{r.y} + r.height, band.second);
    if (top >= bottom) {
      return;
    }
    to_nv12_part(in, w, h, Rect{r.x, static_cast<std::uint32_t>(top), r.width, static_cast<std::uint32_t>(bottom - top)},
                 out);
  };
  if (kept && in.changed) {
    for (const Rect& r : *in.changed) {
      in_band(r);
    }
  } else {
    in_band(Rect{0, 0, w, h});
  }
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> row_bands(std::uint32_t h, unsigned bands) {
  // Shares out pairs of rows to keep the edges even: 10 rows in 2 bands are 5 pairs, giving 0 to 4
  // and 4 to 10. The last band ends at `h` itself, which may be odd, and no rows give the one band
  // 0 to 0.
  const std::uint32_t pairs = (h + 1) / 2;
  const std::uint32_t n = std::max<std::uint32_t>(1, std::min<std::uint32_t>(std::max(bands, 1u), pairs));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto first = static_cast<std::uint32_t>(std::uint64_t{pairs} * i / n * 2);
    const auto second = i + 1 == n ? h : static_cast<std::uint32_t>(std::uint64_t{pairs} * (i + 1) / n * 2);
    out.emplace_back(first, second);
  }
  return out;
}

std::vector<std::uint8_t> unchanged_macroblocks(const std::vector<Rect>& changed, std::uint32_t w, std::uint32_t h) {
  const std::uint32_t cols = (w + MACROBLOCK - 1) / MACROBLOCK;
  const std::uint32_t rows = (h + MACROBLOCK - 1) / MACROBLOCK;
  std::vector<std::uint8_t> flags(std::size_t{cols} * rows, 1);
  for (const Rect& r : changed) {
    // In 64 bits: x + width may pass 2^32.
    const std::uint64_t x2 = std::min<std::uint64_t>(std::uint64_t{r.x} + r.width, w);
    const std::uint64_t y2 = std::min<std::uint64_t>(std::uint64_t{r.y} + r.height, h);
    // A rectangle outside the picture must be skipped, or the unsigned block count below would
    // wrap.
    if (r.width == 0 || r.height == 0 || r.x >= x2 || r.y >= y2) {
      continue;
    }
    const auto c2 = static_cast<std::uint32_t>((x2 + MACROBLOCK - 1) / MACROBLOCK);
    const auto r2 = static_cast<std::uint32_t>((y2 + MACROBLOCK - 1) / MACROBLOCK);
    for (std::uint32_t row = r.y / MACROBLOCK; row < r2; ++row) {
      // The end is rounded up to whole blocks: x 15 with width 2 ends at 17, so c2 is 2 and blocks
      // 0 and 1 are cleared.
      std::fill_n(flags.begin() + std::size_t{row} * cols + r.x / MACROBLOCK, c2 - r.x / MACROBLOCK, 0);
    }
  }
  return flags;
}

}  // namespace capture::h264
