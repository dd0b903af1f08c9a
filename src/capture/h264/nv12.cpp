#include "capture/h264/nv12.h"

#include <algorithm>
#include <cstring>

namespace capture::h264 {

namespace {

inline std::uint8_t luma(int r, int g, int b) {
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

inline std::uint32_t load_pixel(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Channel positions (byte 0, 1 or 2 of a little-endian 32-bit pixel) are
// template arguments so each byte order gets its own loop. Whole pixels are
// loaded as 32-bit words and split with shifts, which the compiler turns into
// wide vector code; picking bytes one by one does not vectorise well
// (4.4 ms for a 1080p picture).
template <int R, int G, int B>
inline __attribute__((always_inline)) void convert(const std::uint8_t* src, std::size_t src_stride,
                                                   std::uint32_t w, std::uint32_t h, const Nv12Planes& out) {
  constexpr int RS = 8 * R;
  constexpr int GS = 8 * G;
  constexpr int BS = 8 * B;
  for (std::uint32_t y = 0; y < h; y += 2) {
    const std::uint8_t* s0 = src + static_cast<std::size_t>(y) * src_stride;
    const std::uint8_t* s1 = s0 + src_stride;
    std::uint8_t* y0 = out.y + static_cast<std::size_t>(y) * out.y_stride;
    std::uint8_t* y1 = y0 + out.y_stride;
    std::uint8_t* uv = out.uv + static_cast<std::size_t>(y / 2) * out.uv_stride;
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint32_t a = load_pixel(s0 + 4 * static_cast<std::size_t>(x));
      const std::uint32_t b = load_pixel(s1 + 4 * static_cast<std::size_t>(x));
      y0[x] = luma(static_cast<int>((a >> RS) & 0xff), static_cast<int>((a >> GS) & 0xff),
                   static_cast<int>((a >> BS) & 0xff));
      y1[x] = luma(static_cast<int>((b >> RS) & 0xff), static_cast<int>((b >> GS) & 0xff),
                   static_cast<int>((b >> BS) & 0xff));
    }
    const std::uint32_t blocks = w / 2;
    for (std::uint32_t i = 0; i < blocks; ++i) {
      const std::uint32_t a0 = load_pixel(s0 + 8 * static_cast<std::size_t>(i));
      const std::uint32_t a1 = load_pixel(s0 + 8 * static_cast<std::size_t>(i) + 4);
      const std::uint32_t b0 = load_pixel(s1 + 8 * static_cast<std::size_t>(i));
      const std::uint32_t b1 = load_pixel(s1 + 8 * static_cast<std::size_t>(i) + 4);
      auto sum = [&](int shift) {
        return static_cast<int>(((a0 >> shift) & 0xff) + ((a1 >> shift) & 0xff) + ((b0 >> shift) & 0xff) +
                                ((b1 >> shift) & 0xff)) >>
               2;
      };
      const int r = sum(RS);
      const int g = sum(GS);
      const int bl = sum(BS);
      // Arithmetic shifts: negative sums round towards minus infinity.
      uv[2 * i] = static_cast<std::uint8_t>(((-38 * r - 74 * g + 112 * bl + 128) >> 8) + 128);
      uv[2 * i + 1] = static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * bl + 128) >> 8) + 128);
    }
  }
}

// Built for AVX2 as well as the base instruction set; the loader picks one.
// Not under the thread sanitizer: the loader runs the picking function while
// it relocates the program, before that sanitizer's run-time is set up.
#define QM_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#undef QM_AVX2_CLONES
#define QM_AVX2_CLONES
#endif
#endif

QM_AVX2_CLONES void convert_rgba(const std::uint8_t* src, std::size_t stride, std::uint32_t w, std::uint32_t h,
                                 const Nv12Planes& out) {
  convert<0, 1, 2>(src, stride, w, h, out);
}
QM_AVX2_CLONES void convert_bgra(const std::uint8_t* src, std::size_t stride, std::uint32_t w, std::uint32_t h,
                                 const Nv12Planes& out) {
  convert<2, 1, 0>(src, stride, w, h, out);
}

}  // namespace

std::uint64_t input_bytes(std::uint32_t width, std::uint32_t height) {
  return std::uint64_t{4} * width * height;
}

void to_nv12(const EncInput& in, std::uint32_t w, std::uint32_t h, const Nv12Planes& out) {
  const std::uint8_t* src = in.pixels->data();
  const std::size_t stride = 4 * static_cast<std::size_t>(in.width);
  if (in.bgra) {
    convert_bgra(src, stride, w, h, out);
  } else {
    convert_rgba(src, stride, w, h, out);
  }
}

void to_nv12_part(const EncInput& in, std::uint32_t w, std::uint32_t h, Rect r, const Nv12Planes& out) {
  const std::uint32_t x1 = std::min(r.x & ~1u, w);
  const std::uint32_t y1 = std::min(r.y & ~1u, h);
  const std::uint32_t x2 = std::min((r.x + r.width + 1) & ~1u, w);
  const std::uint32_t y2 = std::min((r.y + r.height + 1) & ~1u, h);
  if (x1 >= x2 || y1 >= y2) {
    return;
  }
  const std::size_t stride = 4 * static_cast<std::size_t>(in.width);
  const std::uint8_t* src = in.pixels->data() + y1 * stride + std::size_t{x1} * 4;
  const Nv12Planes at{out.y + y1 * out.y_stride + x1, out.y_stride, out.uv + (y1 / 2) * out.uv_stride + x1,
                      out.uv_stride};
  if (in.bgra) {
    convert_bgra(src, stride, x2 - x1, y2 - y1, at);
  } else {
    convert_rgba(src, stride, x2 - x1, y2 - y1, at);
  }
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

std::vector<std::uint8_t> unchanged_macroblocks(const std::vector<Rect>& changed, std::uint32_t w, std::uint32_t h) {
  const std::uint32_t cols = (w + MACROBLOCK - 1) / MACROBLOCK;
  const std::uint32_t rows = (h + MACROBLOCK - 1) / MACROBLOCK;
  std::vector<std::uint8_t> flags(std::size_t{cols} * rows, 1);
  for (const Rect& r : changed) {
    // In 64 bits: x + width may pass 2^32.
    const std::uint64_t x2 = std::min<std::uint64_t>(std::uint64_t{r.x} + r.width, w);
    const std::uint64_t y2 = std::min<std::uint64_t>(std::uint64_t{r.y} + r.height, h);
    if (r.width == 0 || r.height == 0 || r.x >= x2 || r.y >= y2) {
      continue;
    }
    const auto c2 = static_cast<std::uint32_t>((x2 + MACROBLOCK - 1) / MACROBLOCK);
    const auto r2 = static_cast<std::uint32_t>((y2 + MACROBLOCK - 1) / MACROBLOCK);
    for (std::uint32_t row = r.y / MACROBLOCK; row < r2; ++row) {
      std::fill_n(flags.begin() + std::size_t{row} * cols + r.x / MACROBLOCK, c2 - r.x / MACROBLOCK, 0);
    }
  }
  return flags;
}

}  // namespace capture::h264
