#pragma once
// The picture a grabber keeps between grabs, so that a change is read only
// where it happened. Its buffers are shared read-only with the encoders; one
// somebody still holds is never written: the next picture goes into a free
// buffer, brought up to date first with what it missed. Where the X server
// shares memory with us, each buffer is a segment attached to it, which the
// server reads the screen into: no copy between the read and the encoders.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/capture.h"
#include "platform/x11/xlib.h"
#include "rt/buffer.h"
#include "rt/error.h"

namespace platform::x11 {

// What to read of a change: the rectangles as they are, their bounding box
// when there are many (a read each costs a round trip), or none (read it
// all) when that covers most of the picture.
std::optional<std::vector<PictureRect>> reads_for(std::vector<PictureRect> changed, std::uint32_t width,
                                                  std::uint32_t height);

// The rows `rects` lie in, as bands [top, bottom) in order, touching or
// overlapping ones joined, cut at `height`: what a read of whole rows takes.
std::vector<std::pair<std::uint32_t, std::uint32_t>> row_bands(std::vector<PictureRect> rects, std::uint32_t height);

// The memory of one buffer: its pixels, and the segment they lie in while
// it is attached to the server (none: heap memory). Made on the grab thread,
// which also lets the segment go (detaching the server); holders keep only
// the pixels, and with them the segment's mapping here.
struct PictureMemory {
  std::shared_ptr<rt::Buffer> pixels;  // width x height x 4 bytes
  std::unique_ptr<ShmImage> segment;
};
using MakeMemory = std::function<rt::Result<PictureMemory>(std::uint32_t width, std::uint32_t height)>;

// Heap memory, zeroed.
rt::Result<PictureMemory> heap_memory(std::uint32_t width, std::uint32_t height);

class KeptPicture {
 public:
  explicit KeptPicture(MakeMemory make = heap_memory) : make_(std::move(make)) {}

  struct Target {
    rt::Buffer* pixels = nullptr;  // width x height x 4 bytes
    ShmImage* segment = nullptr;   // the segment they lie in, or none
    bool whole = false;            // nothing kept to build on: write all of it
  };

  // The buffer to write the next picture into. It holds the last picture
  // everywhere but in `changed` (none: anywhere), which the caller writes
  // before taking current(); unless `whole` says it must write everything.
  // Buffers nobody has held for a while (by `now`) are let go meanwhile. An
  // error when a new buffer could not be made.
  rt::Result<Target> next(std::uint32_t width, std::uint32_t height,
                          const std::optional<std::vector<PictureRect>>& changed,
                          std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

  // The picture written last, to share.
  std::shared_ptr<const rt::Buffer> current() const;

  // Nothing kept: the next picture is written whole, into new buffers.
  void reset();

 private:
  struct Buffer {
    PictureMemory memory;
    std::vector<PictureRect> behind;  // where it lags the current picture
    bool behind_everywhere = true;
    // Since when nobody has held it (none: somebody does, or it is the target).
    std::optional<std::chrono::steady_clock::time_point> free_since;
  };
  MakeMemory make_;
  std::vector<Buffer> buffers_;
  std::optional<std::size_t> current_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
};

}  // namespace platform::x11
