/*
 * Reads root window rectangles either into shared memory or through XGetImage, as the
 * constructor's probe decided. read() keeps one segment of the last size, and read_part() reuses
 * it for smaller rectangles, so a full read normally comes first. Kept pictures take another path:
 * make_memory() hands out a segment of their own, which read_into() fills. Pixel formats are
 * checked when a segment is made, or on each XGetImage answer.
 */
#include "platform/x11/root_image.h"

namespace platform::x11 {

namespace {

// The layout the capture's conversion reads: 32-bit words 0x00RRGGBB, least
// significant byte first.
rt::Result<void> check_format(const XImage& im, const char* what) {
  if (im.bits_per_pixel != 32 || im.red_mask != 0xff0000 || im.green_mask != 0xff00 || im.blue_mask != 0xff ||
      im.byte_order != LSBFirst) {
    return rt::errorf("{}: unsupported pixel format (depth {}, {} bits per pixel)", what, im.depth, im.bits_per_pixel);
  }
  return {};
}

// Whether a segment can be attached: the extension may be listed by a server
// that cannot share memory with this client (one reached over the network).
bool shm_works(Display* d) {
  int major = 0, minor = 0;
  Bool pixmaps = False;
  // Attaching a 1x1 segment is the real test; the trial segment is dropped again at once.
  return XShmQueryVersion(d, &major, &minor, &pixmaps) != False && ShmImage::create(d, 1, 1).ok();
}

}  // namespace

RootImageReader::RootImageReader(Display* d) : d_(d), shm_(shm_works(d)) {}

rt::Result<const XImage*> RootImageReader::read(int x, int y, std::uint32_t w, std::uint32_t h) {
  Window root = DefaultRootWindow(d_);
  if (!shm_) {
    ErrorTrap trap(d_);
    plain_.reset(XGetImage(d_, root, x, y, w, h, AllPlanes, ZPixmap));
    if (auto st = trap.check("XGetImage"); !st) {
      return std::move(st).error();
    }
    if (!plain_) {
      return rt::Error("XGetImage: failed");
    }
    if (auto st = check_format(*plain_, "XGetImage"); !st) {
      return std::move(st).error();
    }
    return plain_.get();
  }
  // Only an exact size match is reused here, since the image header's width and height decide how
  // much the server writes.
  if (!segment_ || segment_->width() != w || segment_->height() != h) {
    // Let go first, so two full-size segments are not held at once; if making the new one fails,
    // none is kept and read_part() falls back to read().
    segment_.reset();
    auto made = ShmImage::create(d_, w, h);
    if (!made) {
      return std::move(made).error();
    }
    // Checked before it is stored, so segment_ holds only images of the supported format and later
    // reads need no check.
    if (auto st = check_format(*(*made)->image(), "XShmCreateImage"); !st) {
      return std::move(st).error();
    }
    segment_ = std::move(*made);
  }
  ErrorTrap trap(d_);
  Bool ok = XShmGetImage(d_, root, segment_->image(), x, y, AllPlanes);
  if (auto st = trap.check("XShmGetImage"); !st) {
    return std::move(st).error();
  }
  if (ok == False) {
    return rt::Error("XShmGetImage: failed");
  }
  return static_cast<const XImage*>(segment_->image());
}

rt::Result<PictureMemory> RootImageReader::make_memory(std::uint32_t w, std::uint32_t h) {
  if (!shm_) {
    return heap_memory(w, h);
  }
  auto made = ShmImage::create(d_, w, h);
  if (!made) {
    return std::move(made).error();
  }
  const XImage& im = *(*made)->image();
  if (auto st = check_format(im, "XShmCreateImage"); !st) {
    return std::move(st).error();
  }
  // The buffer carries no row length, and its users count on rows of exactly w * 4 bytes; padding
  // would shift each row after the first.
  if (im.bytes_per_line != static_cast<int>(w * 4)) {
    return rt::errorf("XShmCreateImage: rows of {} bytes for {} pixels", im.bytes_per_line, w);
  }
  PictureMemory m;
  // The pixels take a share of the segment's memory, so they stay mapped for holders after the
  // segment itself is let go.
  m.pixels = std::make_shared<rt::Buffer>((*made)->data(), std::size_t{w} * h * 4, (*made)->memory());
  m.segment = std::move(*made);
  return m;
}

rt::Result<void> RootImageReader::read_into(XImage& image, int x, int y) {
  ErrorTrap trap(d_);
  Bool ok = XShmGetImage(d_, DefaultRootWindow(d_), &image, x, y, AllPlanes);
  if (auto st = trap.check("XShmGetImage"); !st) {
    return std::move(st).error();
  }
  if (ok == False) {
    return rt::Error("XShmGetImage: failed");
  }
  return {};
}

rt::Result<const XImage*> RootImageReader::read_part(int x, int y, std::uint32_t w, std::uint32_t h) {
  // Both sides must fit, not just the area: a 900x10 part does not go into an 800x600 segment and
  // is read by read(), which replaces the segment.
  if (!shm_ || !segment_ || w > segment_->width() || h > segment_->height()) {
    return read(x, y, w, h);
  }
  // The server writes the part's rows one after the other from the start of
  // the segment, each as long as the part (32-bit pixels need no padding).
  part_ = *segment_->image();
  // Only the copied header shrinks; the segment's own image keeps its full size for the next
  // read(). A 100x50 part has rows of 400 bytes and fills the first 20000 bytes.
  part_.width = static_cast<int>(w);
  part_.height = static_cast<int>(h);
  part_.bytes_per_line = static_cast<int>(w * 4);
  ErrorTrap trap(d_);
  Bool ok = XShmGetImage(d_, DefaultRootWindow(d_), &part_, x, y, AllPlanes);
  if (auto st = trap.check("XShmGetImage"); !st) {
    return std::move(st).error();
  }
  if (ok == False) {
    return rt::Error("XShmGetImage: failed");
  }
  return static_cast<const XImage*>(&part_);
}

}  // namespace platform::x11
