// Screen capture: the monitor's rectangle of the root window, read over
// MIT-SHM or plain XGetImage (root_image.h), its B, G, R, X pixels turned into
// R, G, B, A. Changes are told by the damage reports of the same connection.
#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/capture.h"
#include "platform/display.h"
#include "platform/x11/kept_picture.h"
#include "platform/x11/root_image.h"
#include "platform/x11/x11_damage.h"
#include "platform/x11/xlib.h"
#include "platform/x11/backend.h"

namespace platform::x11 {

namespace {

struct Rect {
  int x = 0;
  int y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The rectangle of the monitor whose name atom is `id`, from the kept list
// (monitor_list.h), which follows the server's changes.
rt::Result<Rect> monitor_rect(std::uint64_t id) {
  auto list = x11::monitors();
  if (!list) {
    return std::move(list).error();
  }
  for (const Monitor& m : *list) {
    if (m.id == id) {
      if (m.width == 0 || m.height == 0) {
        return rt::errorf("monitor {} has no area", id);
      }
      return Rect{m.x, m.y, m.width, m.height};
    }
  }
  return rt::errorf("monitor {} is gone", id);
}

// X's 0x00RRGGBB words (B, G, R, X in memory) to R, G, B, 255. The words are
// moved with memcpy (one load and one store once compiled): the bytes are
// neither uint32_t objects in the segment nor in `out`.
void to_rgba(const XImage& im, std::uint32_t w, std::uint32_t h, std::uint8_t* out) {
  for (std::uint32_t y = 0; y < h; ++y) {
    const char* src = im.data + static_cast<std::size_t>(y) * static_cast<std::size_t>(im.bytes_per_line);
    std::uint8_t* dst = out + static_cast<std::size_t>(y) * w * 4;
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t p;
      std::memcpy(&p, src + std::size_t{x} * 4, 4);
      p = 0xff000000u | (p & 0x0000ff00u) | ((p >> 16) & 0xffu) | ((p & 0xffu) << 16);
      std::memcpy(dst + std::size_t{x} * 4, &p, 4);
    }
  }
}

// The rectangle `r` of `im` (rows of its own length) into `out` at `r`'s place,
// rows of `width` pixels, bytes as they are.
void copy_into(const XImage& im, const PictureRect& r, std::uint32_t width, std::uint8_t* out) {
  for (std::uint32_t y = 0; y < r.height; ++y) {
    const char* src = im.data + static_cast<std::size_t>(y) * static_cast<std::size_t>(im.bytes_per_line);
    std::uint8_t* dst = out + ((static_cast<std::size_t>(r.y) + y) * width + r.x) * 4;
    std::memcpy(dst, src, std::size_t{r.width} * 4);
  }
}

}  // namespace

std::string_view capture_backend_label() { return "xshm"; }

struct ScreenGrabber::Impl {
  x11::DisplayPtr dpy;                           // declared first: closed last
  std::unique_ptr<x11::RootImageReader> reader;  // its segment goes before the display
  std::unique_ptr<x11::DamageWatch> damage;
  std::optional<rt::Error> no_damage;  // why there is no damage watch
  // The monitor and rectangle of the last good picture, whose changes count.
  std::optional<std::pair<std::uint64_t, Rect>> last;
  KeptPicture kept;  // grab_picture's, of the monitor and rectangle in `last`

  void reset() {
    last.reset();
    kept.reset();
    damage.reset();
    no_damage.reset();
    reader.reset();
    dpy.reset();
  }

  rt::Result<void> connect() {
    auto d = x11::open_display();
    if (!d) {
      return std::move(d).error();
    }
    dpy = std::move(*d);
    reader = std::make_unique<x11::RootImageReader>(dpy.get());
    // Kept pictures in segments this reader fills, where the server shares memory.
    kept = KeptPicture([this](std::uint32_t w, std::uint32_t h) { return reader->make_memory(w, h); });
    if (auto w = x11::DamageWatch::create(dpy.get())) {
      damage = std::move(*w);
    } else {
      no_damage = std::move(w).error();
    }
    return {};
  }

  rt::Result<ScreenChange> wait_change(std::uint64_t id, std::chrono::nanoseconds limit, const GrabWake& wake) {
    if (!last || last->first != id) {
      return ScreenChange::Changed;
    }
    if (!damage) {
      return *no_damage;
    }
    const Rect& r = last->second;
    return damage->wait({r.x, r.y, r.width, r.height}, std::chrono::steady_clock::now() + limit, wake);
  }

  rt::Result<RgbaImage> grab(std::uint64_t id) {
    if (!dpy) {
      if (auto st = connect(); !st) {
        return std::move(st).error().context("connect");
      }
    }
    auto rect = monitor_rect(id);
    if (!rect) {
      return std::move(rect).error();
    }
    if (damage) {
      damage->clear();  // what changes from now on shows in the next picture
    }
    kept.reset();  // what changed until now is no longer known
    auto image = reader->read(rect->x, rect->y, rect->width, rect->height);
    if (!image) {
      return std::move(image).error();
    }
    RgbaImage out;
    out.width = rect->width;
    out.height = rect->height;
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    to_rgba(**image, out.width, out.height, out.pixels.data());
    last.emplace(id, *rect);
    return out;
  }

  // The server writes the monitor's rectangle into the kept picture's own
  // segment: all of it, or the rows the changes lie in, each band whole
  // (its rows are the picture's rows there, so no copy is needed after).
  rt::Result<void> read_into_segment(ShmImage& segment, const Rect& rect,
                                     const std::optional<std::vector<PictureRect>>& changed) {
    if (!changed) {
      return reader->read_into(*segment.image(), rect.x, rect.y);
    }
    for (const auto& [top, bottom] : row_bands(*changed, rect.height)) {
      XImage band = *segment.image();
      band.data += static_cast<std::size_t>(top) * static_cast<std::size_t>(band.bytes_per_line);
      band.height = static_cast<int>(bottom - top);
      if (auto st = reader->read_into(band, rect.x, rect.y + static_cast<int>(top)); !st) {
        return st;
      }
    }
    return {};
  }

  rt::Result<ScreenPicture> grab_picture(std::uint64_t id) {
    if (!dpy) {
      if (auto st = connect(); !st) {
        return std::move(st).error().context("connect");
      }
    }
    auto rect = monitor_rect(id);
    if (!rect) {
      return std::move(rect).error();
    }
    const bool same = last && last->first == id && last->second.x == rect->x && last->second.y == rect->y &&
                      last->second.width == rect->width && last->second.height == rect->height;
    if (!same) {
      kept.reset();
    }
    // Taken just before reading: what changes from now on shows in the next picture.
    std::optional<std::vector<PictureRect>> changed;
    if (damage) {
      if (auto taken = damage->take_changed({rect->x, rect->y, rect->width, rect->height})) {
        changed = reads_for(std::move(*taken), rect->width, rect->height);
      }
    }
    auto target = kept.next(rect->width, rect->height, changed);
    if (!target) {
      return std::move(target).error();
    }
    if (target->whole) {
      changed.reset();
    }
    if (target->segment) {
      if (auto st = read_into_segment(*target->segment, *rect, changed); !st) {
        return std::move(st).error();
      }
    } else {
      const PictureRect all{0, 0, rect->width, rect->height};
      for (const PictureRect& r : changed ? *changed : std::vector<PictureRect>{all}) {
        auto image = changed ? reader->read_part(rect->x + static_cast<int>(r.x), rect->y + static_cast<int>(r.y),
                                                 r.width, r.height)
                             : reader->read(rect->x, rect->y, rect->width, rect->height);
        if (!image) {
          return std::move(image).error();
        }
        copy_into(**image, r, rect->width, target->pixels->data());
      }
    }
    last.emplace(id, *rect);
    ScreenPicture out;
    out.pixels = kept.current();
    out.width = rect->width;
    out.height = rect->height;
    out.bgra = true;
    out.changed = std::move(changed);
    return out;
  }
};

ScreenGrabber::ScreenGrabber() : impl_(std::make_unique<Impl>()) {}
ScreenGrabber::~ScreenGrabber() = default;
ScreenGrabber::ScreenGrabber(ScreenGrabber&&) noexcept = default;
ScreenGrabber& ScreenGrabber::operator=(ScreenGrabber&&) noexcept = default;

rt::Result<ScreenPicture> ScreenGrabber::grab_picture(std::uint64_t monitor_id) {
  auto r = impl_->grab_picture(monitor_id);
  if (!r) {
    impl_->reset();  // as grab(): start over next time
  }
  return r;
}

std::string_view ScreenGrabber::label() const {
  return impl_->reader ? impl_->reader->label() : capture_backend_label();
}

rt::Result<RgbaImage> ScreenGrabber::grab(std::uint64_t monitor_id) {
  auto r = impl_->grab(monitor_id);
  if (!r) {
    // Start over next time: a broken connection or segment is not reused.
    impl_->reset();
  }
  return r;
}

rt::Result<ScreenChange> ScreenGrabber::wait_change(std::uint64_t monitor_id, std::chrono::nanoseconds limit,
                                                    const GrabWake& wake) {
  auto r = impl_->wait_change(monitor_id, limit, wake);
  if (!r && impl_->damage) {
    impl_->reset();  // the connection failed: the next grab starts over
  }
  return r;
}

}  // namespace platform::x11
