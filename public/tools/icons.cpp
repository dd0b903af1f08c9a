/*
 * Draws a square quill icon from formulas and returns it as PNG bytes held in memory. Each pixel
 * is sampled on a 4 by 4 grid; every sample point is classified as background, vane or shaft,
 * coloured, and averaged into an RGB buffer. libpng then encodes that buffer row by row, appending
 * its output to a string through a callback. Coordinates are fractions of the side, so the shape
 * is the same at every size.
 */
#include "public/tools/icons.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <png.h>

namespace pages_tool {

namespace {

// Channels run from 0 to 255 but stay fractional, so blends and sums are rounded only once, when
// the pixel is stored.
struct Rgb {
  double r, g, b;
};

constexpr Rgb BG_TOP{0x11, 0x18, 0x20};
constexpr Rgb BG_BOTTOM{0x08, 0x0c, 0x10};
constexpr Rgb ACCENT{0x00, 0xd4, 0xff};
constexpr Rgb SHAFT{0xe8, 0xfa, 0xff};

Rgb mix(Rgb a, Rgb b, double t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// What covers one point of the unit square: 0 background, 1 vane, 2 shaft.
int cover(double x, double y) {
  // The feather's own frame: s along the shaft (nib at -1, tip at +1), n across.
  const double cx = x - 0.5;
  const double cy = y - 0.5;
  const double c = std::cos(M_PI / 4);
  const double s = (cx + -cy) * c / 0.42;
  const double n = (cx + cy) * c / 0.42;
  // The shaft bends a little, like a real quill.
  const double bend = 0.06 * (1 - s * s);
  const double nn = n - bend;
  // Tested before the vane, so the shaft shows over it and the notches cannot cut it.
  if (s > -1.0 && s < 0.92 && std::abs(nn) < 0.028 * (1.2 - 0.5 * s)) {
    return 2;
  }
  // The vane: wider on one side, rounded at the tip, starting above the nib.
  const double t = (s - 0.2) / 0.72;
  if (s < -0.45 || t > 1) {
    return 0;
  }
  const double along = std::max(0.0, 1 - t * t);
  // Widest at s = 0.2, where t is 0, and closing to zero at s = 0.92. The last factor tapers the
  // lower end: 0 at s = -0.45, full from s = -0.1.
  const double half = (nn > 0 ? 0.34 : 0.24) * std::sqrt(along) * std::min(1.0, (s + 0.45) / 0.35);
  if (std::abs(nn) > half) {
    return 0;
  }
  // Two notches cut into the vane, as a quill's barbs part.
  const double notch1 = nn - (s - 0.05) * 1.6;
  const double notch2 = -nn - (s + 0.2) * 1.4;
  if ((nn > 0.05 && std::abs(notch1) < 0.022) || (nn < -0.05 && std::abs(notch2) < 0.02)) {
    return 0;
  }
  return 1;
}

void write_to_string(png_structp png, png_bytep data, png_size_t len) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), len);
}

// A null flush callback would select libpng's default, which treats the io pointer as a FILE*.
void flush_nothing(png_structp) {}

}  // namespace

std::string icon_png(int size) {
  constexpr int SS = 4;  // samples per pixel side, for smooth edges
  std::vector<unsigned char> rgb(static_cast<std::size_t>(size) * size * 3);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      double y0 = (py + 0.5) / size;
      Rgb bg = mix(BG_TOP, BG_BOTTOM, y0);
      Rgb sum{0, 0, 0};
      for (int sy = 0; sy < SS; ++sy) {
        for (int sx = 0; sx < SS; ++sx) {
          double x = (px + (sx + 0.5) / SS) / size;
          double y = (py + (sy + 0.5) / SS) / size;
          int k = cover(x, y);
          Rgb c = k == 0 ? bg : (k == 1 ? mix(ACCENT, Rgb{0x00, 0x8c, 0xc0}, y) : SHAFT);
          sum.r += c.r;
          sum.g += c.g;
          sum.b += c.b;
        }
      }
      auto* p = &rgb[(static_cast<std::size_t>(py) * size + px) * 3];
      p[0] = static_cast<unsigned char>(std::lround(sum.r / (SS * SS)));
      p[1] = static_cast<unsigned char>(std::lround(sum.g / (SS * SS)));
      p[2] = static_cast<unsigned char>(std::lround(sum.b / (SS * SS)));
    }
  }

  std::string out;
  struct Writer {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~Writer() { png_destroy_write_struct(&png, info ? &info : nullptr); }
  } w;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!w.png) {
    throw std::runtime_error("png_create_write_struct failed");
  }
  w.info = png_create_info_struct(w.png);
  // libpng reports later errors by jumping back here with a nonzero value, so a size of 0, refused
  // by png_set_IHDR, ends in this throw.
  if (!w.info || setjmp(png_jmpbuf(w.png))) {
    throw std::runtime_error("PNG encoding failed");
  }
  png_set_write_fn(w.png, &out, write_to_string, flush_nothing);
  png_set_IHDR(w.png, w.info, size, size, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(w.png, 9);
  png_write_info(w.png, w.info);
  for (int y = 0; y < size; ++y) {
    png_write_row(w.png, &rgb[static_cast<std::size_t>(y) * size * 3]);
  }
  png_write_end(w.png, w.info);
  return out;
}

}  // namespace pages_tool
