#pragma once
// The phone address as a QR code: level M, smallest version, a quiet zone of
// four modules, modules as large as makes the picture at least 256 pixels wide,
// drawn as an 8-bit grey PNG and handed out as a data URL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::qr {

struct GreyImage {
  std::uint32_t size = 0;  // width and height
  std::uint32_t modules = 0;  // symbol modules per side, without the quiet zone
  std::uint32_t module_px = 0;
  std::vector<std::uint8_t> pixels;  // size * size, 0 black, 255 white
};

// Nothing when the text does not fit any QR version.
std::optional<GreyImage> render(std::string_view text);
// One-channel 8-bit PNG; nothing when encoding fails.
std::optional<std::string> png_grey(const GreyImage& image);
// "data:image/png;base64,..." of the QR code of `text`.
std::optional<std::string> data_url(std::string_view text);

}  // namespace server::qr
