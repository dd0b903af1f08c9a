#include "capture/downscale.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace capture {

namespace {

struct Span {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

// Target position i of n over a source of `len` covers [begin, end): at least
// one source pixel, boxes side by side without overlap.
Span box(std::uint64_t i, std::uint64_t n, std::uint64_t len) {
  auto b = static_cast<std::uint32_t>(i * len / n);
  auto e = static_cast<std::uint32_t>((i + 1) * len / n);
  e = std::min<std::uint32_t>(std::max<std::uint32_t>(e, b + 1), static_cast<std::uint32_t>(len));
  return {b, e};
}

}  // namespace

std::optional<Size> fit_target(std::uint64_t fit, std::uint32_t width, std::uint32_t height) {
  if (fit == 0 || width == 0 || height == 0) {
    return std::nullopt;
  }
  auto longer = static_cast<std::uint32_t>(fit >> 32);
  auto shorter = static_cast<std::uint32_t>(fit & 0xffffffffu);
  std::uint32_t box_w = width < height ? shorter : longer;
  std::uint32_t box_h = width < height ? longer : shorter;
  if (box_w == 0 || box_h == 0) {
    return std::nullopt;
  }
  double scale = std::min(static_cast<double>(box_w) / width, static_cast<double>(box_h) / height);
  if (scale >= 1.0) {
    return std::nullopt;
  }
  auto side = [scale](std::uint32_t v) {
    return static_cast<std::uint32_t>(std::max(1.0, std::round(static_cast<double>(v) * scale)));
  };
  return Size{side(width), side(height)};
}

unsigned downscale_workers() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : std::min(n, 8u);
}

std::vector<std::uint8_t> downscale(std::span<const std::uint8_t> pixels, Size from, Size to, WorkerPool& pool) {
  const std::uint32_t nw = to.width;
  const std::uint32_t nh = to.height;
  std::vector<std::uint8_t> out(std::size_t{nw} * nh * 4, 0);
  if (nw == 0 || nh == 0 || from.width == 0 || from.height == 0) {
    return out;
  }
  std::vector<Span> cols(nw);
  for (std::uint32_t x = 0; x < nw; ++x) {
    cols[x] = box(x, nw, from.width);
  }
  const unsigned workers = std::max(1u, pool.size());
  const std::uint32_t band_rows = (nh + workers - 1) / workers;
  const std::uint32_t bands = (nh + band_rows - 1) / band_rows;
  const std::size_t src_row = std::size_t{from.width} * 4;

  pool.run(bands, [&](std::size_t band, unsigned) {
    std::vector<std::uint64_t> acc(std::size_t{nw} * 4);
    std::uint32_t first = static_cast<std::uint32_t>(band) * band_rows;
    std::uint32_t last = std::min(first + band_rows, nh);
    for (std::uint32_t ty = first; ty < last; ++ty) {
      Span rows = box(ty, nh, from.height);
      std::fill(acc.begin(), acc.end(), 0);
      for (std::uint32_t sy = rows.begin; sy < rows.end; ++sy) {
        const std::uint8_t* row = pixels.data() + sy * src_row;
        std::uint64_t* a = acc.data();
        for (std::uint32_t tx = 0; tx < nw; ++tx, a += 4) {
          const std::uint8_t* p = row + std::size_t{cols[tx].begin} * 4;
          const std::uint8_t* end = row + std::size_t{cols[tx].end} * 4;
          std::uint64_t r = 0;
          std::uint64_t g = 0;
          std::uint64_t b = 0;
          std::uint64_t al = 0;
          for (; p < end; p += 4) {
            r += p[0];
            g += p[1];
            b += p[2];
            al += p[3];
          }
          a[0] += r;
          a[1] += g;
          a[2] += b;
          a[3] += al;
        }
      }
      std::uint64_t box_h = rows.end - rows.begin;
      std::uint8_t* dst = out.data() + std::size_t{ty} * nw * 4;
      for (std::uint32_t tx = 0; tx < nw; ++tx) {
        std::uint64_t m = std::uint64_t{cols[tx].end - cols[tx].begin} * box_h;
        for (int c = 0; c < 4; ++c) {
          dst[tx * 4 + c] = static_cast<std::uint8_t>((acc[tx * 4 + c] + m / 2) / m);
        }
      }
    }
  });
  return out;
}

}  // namespace capture
