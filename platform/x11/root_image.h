#pragma once
// Reads rectangles of the root window as 32-bit 0x00RRGGBB words: through a
// shared-memory segment (MIT-SHM) where the server has the extension and lets
// this client attach one, else with plain XGetImage (a remote X server, some
// VNC servers), which costs a copy through the socket. The way is chosen once
// per connection.

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/x11/kept_picture.h"
#include "platform/x11/xlib.h"

namespace platform::x11 {

class RootImageReader {
 public:
  // Chooses the way for this connection; `d` must outlive the reader.
  explicit RootImageReader(Display* d);
  RootImageReader(const RootImageReader&) = delete;
  RootImageReader& operator=(const RootImageReader&) = delete;

  bool shared_memory() const { return shm_; }
  std::string_view label() const { return shm_ ? "xshm" : "xgetimage"; }

  // The rectangle's pixels, valid until the next read.
  rt::Result<const XImage*> read(int x, int y, std::uint32_t w, std::uint32_t h);
  // The same for a part of the last rectangle read: the segment of that read
  // is kept (rows of the part's own length).
  rt::Result<const XImage*> read_part(int x, int y, std::uint32_t w, std::uint32_t h);

  // Memory for a kept picture: a segment attached to the server that
  // read_into() can fill, or the heap when nothing is shared.
  rt::Result<PictureMemory> make_memory(std::uint32_t w, std::uint32_t h);
  // Reads the root window at (x, y) straight into `image` (a header over a
  // segment this reader made, perhaps a band of it), as large as `image` is.
  rt::Result<void> read_into(XImage& image, int x, int y);

 private:
  Display* d_;
  bool shm_ = false;
  std::unique_ptr<ShmImage> segment_;  // of the last size
  XImage part_{};                       // a part's header over the segment
  ImagePtr plain_;                      // the last XGetImage answer
};

}  // namespace platform::x11
