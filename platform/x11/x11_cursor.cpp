// The pointer's position (XQueryPointer) and the cursor's picture (XFixes),
// the latter as a PNG data URL for the phones' cursor overlay.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <png.h>

#include <csetjmp>
#include <memory>
#include <vector>

#include "platform/cursor.h"
#include "platform/x11/cached_display.h"
#include "platform/x11/backend.h"
#include "rt/base64.h"

namespace platform::x11 {

namespace {

// A cursor image larger than this is not a cursor; refuse it rather than
// encode whatever the server sent.
constexpr std::uint32_t MAX_CURSOR_SIDE = 1024;

// cursor_position() and cursor_image() share this connection, opened apart from the one that
// watches for changes. Both lock its mutex before they touch the Display, and a new caller has to
// do the same.
x11::CachedDisplay& cursor_connection() {
  static x11::CachedDisplay c;
  return c;
}

// The cursor notifications read so far, on their own connection: its event
// queue holds nothing else.
struct CursorWatch {
  x11::CachedDisplay connection;
  // Zero stands for never subscribed. The + 1 keeps that apart from generation 0, which is stored
  // as 1.
  unsigned subscribed = 0;  // the connection's generation + 1 once it selected the events
  int event_base = 0;
  std::uint64_t changes = 0;
};

CursorWatch& cursor_watch() {
  static CursorWatch w;
  return w;
}

// libpng calls this for each chunk of output, so it appends. The io pointer is the vector that
// encode_png() hands to png_set_write_fn.
void png_to_vector(png_structp png, png_bytep data, png_size_t len) {
  auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + len);
}

// 8-bit RGBA rows without padding into a PNG file in memory.
rt::Result<std::vector<unsigned char>> encode_png(const std::vector<unsigned char>& rgba, std::uint32_t w,
                                                  std::uint32_t h) {
  std::vector<unsigned char> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) {
    return rt::Error("png_create_write_struct failed");
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return rt::Error("png_create_info_struct failed");
  }
  // Built before setjmp, so that a jump out of libpng does not cross the construction of this
  // vector.
  std::vector<png_const_bytep> rows(h);
  for (std::uint32_t y = 0; y < h; ++y) {
    // Widened before multiplying, so the offset is computed in size_t. With w = 32, row 2 starts
    // at byte 256.
    rows[y] = rgba.data() + std::size_t(y) * w * 4;
  }
  // Returns 0 when first reached. An error inside any libpng call below jumps back here with a
  // nonzero value, and the structs are freed on this path instead.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return rt::Error("libpng failed to encode the cursor");
  }
  png_set_write_fn(png, &out, png_to_vector, nullptr);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_rows(png, const_cast<png_bytepp>(rows.data()), h);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace

std::optional<CursorPosition> cursor_position() {
  auto& c = cursor_connection();
  std::lock_guard lk(c.mutex());
  // Two layers of failure: the Result fails when the connection does, while an empty optional
  // inside it means the pointer is on another screen. The caller gets nullopt for both.
  auto pos = c.with_reconnect("reading the pointer", [](Display* d) -> rt::Result<std::optional<CursorPosition>> {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask)) {
      return std::optional<CursorPosition>{};  // on another X screen
    }
    return std::optional<CursorPosition>{CursorPosition{rx, ry}};
  });
  return pos ? *pos : std::nullopt;
}

std::uint64_t cursor_changes() {
  auto& w = cursor_watch();
  std::lock_guard lk(w.connection.mutex());
  auto read = w.connection.with_reconnect("watching the cursor", [&w](Display* d) -> rt::Result<void> {
    // An event selection belongs to one connection, so a new generation has to select again before
    // its queue can deliver anything.
    if (w.subscribed != w.connection.generation() + 1) {
      int err = 0;
      if (!XFixesQueryExtension(d, &w.event_base, &err)) {
        return rt::Error("the X server has no XFIXES extension");
      }
      int major = 4, minor = 0;
      XFixesQueryVersion(d, &major, &minor);
      XFixesSelectCursorInput(d, DefaultRootWindow(d), XFixesDisplayCursorNotifyMask);
      // Waits until the server has processed the selection, before it is recorded as done.
      XSync(d, False);
      w.subscribed = w.connection.generation() + 1;
      ++w.changes;  // whatever happened while nobody watched
    }
    // XPending does not block, and XNextEvent is called only when an event is queued, so this
    // drains the queue without waiting. Three queued cursor notifications raise the count by
    // three.
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == w.event_base + XFixesCursorNotify) {
        ++w.changes;
      }
    }
    return {};
  });
  (void)read;  // without a server nothing changes; the count stays
  return w.changes;
}

// The image is fetched and converted under the connection's lock; the PNG encoding runs after the
// block ends, so it doesn't hold up cursor_position().
rt::Result<CursorImage> cursor_image() {
  std::vector<unsigned char> rgba;
  CursorImage img;
  {
    auto& c = cursor_connection();
    std::lock_guard lk(c.mutex());
    auto d = c.get();
    if (!d) {
      return std::move(d).error();
    }
    int ev = 0, err = 0;
    if (!XFixesQueryExtension(*d, &ev, &err)) {
      return rt::Error("the X server has no XFIXES extension");
    }
    int major = 4, minor = 0;
    XFixesQueryVersion(*d, &major, &minor);
    x11::XPtr<XFixesCursorImage> ci(XFixesGetCursorImage(*d));
    // Tested before the null check, so a lost connection is dropped rather than reported as a
    // missing image.
    if (c.broken()) {
      c.drop();
      return rt::Error("the X connection broke while reading the cursor");
    }
    if (!ci) {
      return rt::Error("XFixesGetCursorImage gave no image");
    }
    // Zero must be refused here: width - 1 below would otherwise become a huge limit. The upper
    // bound keeps the RGBA buffer within 1024 * 1024 * 4 bytes.
    if (ci->width == 0 || ci->height == 0 || ci->width > MAX_CURSOR_SIDE || ci->height > MAX_CURSOR_SIDE) {
      return rt::errorf("cursor image of {}x{} refused", ci->width, ci->height);
    }
    img.width = ci->width;
    img.height = ci->height;
    // Keeps the hot spot inside the picture: in a cursor 32 wide, an xhot of 32 becomes 31.
    img.hot_x = std::min<std::uint32_t>(ci->xhot, ci->width - 1);
    img.hot_y = std::min<std::uint32_t>(ci->yhot, ci->height - 1);
    // XFixes gives premultiplied ARGB, one pixel in each unsigned long.
    const std::size_t n = std::size_t(img.width) * img.height;
    rgba.resize(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
      // An unsigned long may have 64 bits; the pixel is in the low 32.
      const auto p = static_cast<std::uint32_t>(ci->pixels[i]);
      const unsigned a = p >> 24;
      unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      // PNG wants colours not multiplied by alpha, so divide it out, with a / 2 added to round to
      // nearest. For a = 128 and r = 64: (16320 + 64) / 128 = 128. Alpha 0 would divide by zero,
      // and 255 needs no change. The min catches a colour greater than its alpha.
      if (a != 0 && a != 255) {
        r = std::min(255u, (r * 255 + a / 2) / a);
        g = std::min(255u, (g * 255 + a / 2) / a);
        b = std::min(255u, (b * 255 + a / 2) / a);
      }
      rgba[i * 4 + 0] = static_cast<unsigned char>(r);
      rgba[i * 4 + 1] = static_cast<unsigned char>(g);
      rgba[i * 4 + 2] = static_cast<unsigned char>(b);
      rgba[i * 4 + 3] = static_cast<unsigned char>(a);
    }
  }
  auto png = encode_png(rgba, img.width, img.height);
  if (!png) {
    return std::move(png).error();
  }
  img.png = "data:image/png;base64," +
            rt::base64_encode(std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
  return img;
}

}  // namespace platform::x11
