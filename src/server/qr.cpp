/*
 * Turns text into a picture that can be put straight into a page. data_url runs the steps in
 * order: render encodes the text and paints the modules into a grey pixel buffer, png_grey
 * compresses that buffer in memory, and the bytes are then base64-encoded. A step that fails
 * returns nothing, and data_url passes that on instead of a partial result.
 */
#include "server/qr.h"

#include <png.h>
#include <qrencode.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "rt/base64.h"

namespace server::qr {

namespace {

struct QrFree {
  void operator()(QRcode* q) const { QRcode_free(q); }
};
using QrPtr = std::unique_ptr<QRcode, QrFree>;

// Counted in modules, whereas MIN_PX is in pixels.
constexpr std::uint32_t QUIET = 4;
constexpr std::uint32_t MIN_PX = 256;

}  // namespace

std::optional<GreyImage> render(std::string_view text) {
  std::string z(text);  // the encoder wants a terminated string
  // An embedded NUL would end the C string early and encode only the text before it.
  if (z.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  // Version 0 lets the library choose the size, and the final 1 keeps upper and lower case
  // distinct. The result is null when encoding fails.
  QrPtr code(QRcode_encodeString(z.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code || code->width <= 0) {
    return std::nullopt;
  }
  GreyImage img;
  img.modules = static_cast<std::uint32_t>(code->width);
  const std::uint32_t total = img.modules + 2 * QUIET;
  // Division rounded up: 25 modules make a total of 33, (33 + 255) / 33 is 8, and the picture is
  // 264 pixels wide.
  img.module_px = std::max<std::uint32_t>(1, (total + MIN_PX - 1) / total);
  img.size = img.module_px * total;
  // Starting all white leaves only the dark modules to paint; the quiet zone is never touched.
  img.pixels.assign(static_cast<std::size_t>(img.size) * img.size, 255);
  for (std::uint32_t row = 0; row < img.modules; ++row) {
    for (std::uint32_t col = 0; col < img.modules; ++col) {
      // The lowest bit of a module's byte is its colour; the other bits describe its role and are
      // ignored.
      if ((code->data[row * img.modules + col] & 1) == 0) {
        continue;
      }
      const std::uint32_t x0 = (QUIET + col) * img.module_px;
      const std::uint32_t y0 = (QUIET + row) * img.module_px;
      for (std::uint32_t y = y0; y < y0 + img.module_px; ++y) {
        std::memset(&img.pixels[static_cast<std::size_t>(y) * img.size + x0], 0, img.module_px);
      }
    }
  }
  return img;
}

std::optional<std::string> png_grey(const GreyImage& image) {
  // libpng is given only the dimensions, so a shorter buffer would be read past its end.
  if (image.size == 0 || image.pixels.size() != static_cast<std::size_t>(image.size) * image.size) {
    return std::nullopt;
  }
  png_image desc;
  std::memset(&desc, 0, sizeof desc);
  desc.version = PNG_IMAGE_VERSION;
  desc.width = image.size;
  desc.height = image.size;
  desc.format = PNG_FORMAT_GRAY;
  desc.flags = PNG_IMAGE_FLAG_FAST;  // two-level pictures compress well without the slow filter search
  png_alloc_size_t bytes = 0;
  // With no output buffer this call only reports the size needed; the second call writes. The row
  // stride of 0 means rows follow each other without padding.
  if (png_image_write_to_memory(&desc, nullptr, &bytes, 0, image.pixels.data(), 0, nullptr) == 0 || bytes == 0) {
    png_image_free(&desc);
    return std::nullopt;
  }
  std::string out(bytes, '\0');
  if (png_image_write_to_memory(&desc, out.data(), &bytes, 0, image.pixels.data(), 0, nullptr) == 0) {
    png_image_free(&desc);
    return std::nullopt;
  }
  out.resize(bytes);
  return out;
}

std::optional<std::string> data_url(std::string_view text) {
  auto img = render(text);
  if (!img) {
    return std::nullopt;
  }
  auto png = png_grey(*img);
  if (!png) {
    return std::nullopt;
  }
  return "data:image/png;base64," + rt::base64_encode(*png);
}

}  // namespace server::qr
