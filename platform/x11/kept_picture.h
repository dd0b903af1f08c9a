#pragma once
// The picture a grabber keeps between grabs, so that a change is read only
// where it happened. Its buffers are shared read-only with the encoders; one
// somebody still holds is never written: the next picture goes into a free
// buffer, brought up to date first with what it missed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/capture.h"

namespace platform::x11 {

// What to read of a change: the rectangles as they are, their bounding box
// when there are many (a read each costs a round trip), or none (read it
// all) when that covers most of the picture.
std::optional<std::vector<PictureRect>> reads_for(std::vector<PictureRect> changed, std::uint32_t width,
                                                  std::uint32_t height);

class KeptPicture {
 public:
  struct Target {
    std::vector<std::uint8_t>* pixels = nullptr;  // width x height x 4 bytes
    bool whole = false;                           // nothing kept to build on: write all of it
  };

  // The buffer to write the next picture into. It holds the last picture
  // everywhere but in `changed` (none: anywhere), which the caller writes
  // before taking current(); unless `whole` says it must write everything.
  // Buffers nobody has held for a while (by `now`) are let go meanwhile.
  Target next(std::uint32_t width, std::uint32_t height, const std::optional<std::vector<PictureRect>>& changed,
              std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // The picture written last, to share.
  std::shared_ptr<const std::vector<std::uint8_t>> current() const;

  // Nothing kept: the next picture is written whole.
  void reset();

 private:
  struct Buffer {
    std::shared_ptr<std::vector<std::uint8_t>> pixels;
    std::vector<PictureRect> behind;  // where it lags the current picture
    bool behind_everywhere = true;
    // Since when nobody has held it (none: somebody does, or it is the target).
    std::optional<std::chrono::steady_clock::time_point> free_since;
  };
  std::vector<Buffer> buffers_;
  std::optional<std::size_t> current_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

}  // namespace platform::x11
