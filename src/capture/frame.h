#pragma once
// One captured picture on its way from the grab thread to the JPEG encoder.

#include <cstdint>
#include <string_view>
#include <vector>

namespace capture {

struct RawFrame {
  std::vector<std::uint8_t> pixels;  // width x height pixels of 4 bytes, rows without padding
  std::string_view source;           // the capture back-end's label (static text)
  double capture_ms = 0;             // time the grab loop spent on it, scaling included
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool bgra = false;  // false: R, G, B, A
};

}  // namespace capture
