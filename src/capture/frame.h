#pragma once
// One captured picture on its way from the grab thread to the JPEG encoder.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "rt/buffer.h"

namespace capture {

// A picture's pixels, shared read-only by the JPEG and the H.264 encoders.
using Pixels = std::shared_ptr<const rt::Buffer>;

struct RawFrame {
  Pixels pixels;  // width x height pixels of 4 bytes, rows without padding
  std::string_view source;           // the capture back-end's label (static text)
  double capture_ms = 0;             // time the grab loop spent on it, scaling included
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool bgra = false;  // false: R, G, B, A
};

}  // namespace capture
