/*
 * Rejects a picture whose buffer is null or too short for its own stated size, or whose sides are
 * smaller than the encoder's; larger ones pass.
 */
#include "capture/h264/picture_encoder.h"

#include "capture/h264/nv12.h"

namespace capture::h264 {

rt::Result<void> check_input(const EncInput& in, std::uint32_t width, std::uint32_t height) {
  if (!in.pixels || in.pixels->size() < input_bytes(in.width, in.height) || in.width < width ||
      in.height < height) {
    return rt::errorf("画素が足りません（{}x{} に {} バイト）", in.width, in.height, in.pixels ? in.pixels->size() : 0);
  }
  return {};
}

}  // namespace capture::h264
