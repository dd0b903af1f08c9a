#pragma once
// The pictures of one screen-cast stream: GStreamer's pipewiresrc into an
// appsink that keeps the newest picture. The compositor sends a picture when
// the screen changes (damage), so a still screen sends none and the last one
// stays the current picture.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/capture.h"
#include "platform/gnome/gio.h"
#include "platform/gnome/mutter_session.h"
#include "rt/error.h"

namespace platform::gnome {

struct StreamSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class PictureStream {
 public:
  // For a virtual monitor `size` is the monitor's size to negotiate (the
  // compositor makes the monitor that size) and `max_fps` its rate; an
  // existing monitor sends at the rate it offers.
  static rt::Result<std::unique_ptr<PictureStream>> open(const CastStream& stream, std::optional<StreamSize> size,
                                                         std::uint32_t max_fps);
  ~PictureStream();
  PictureStream(const PictureStream&) = delete;
  PictureStream& operator=(const PictureStream&) = delete;

  // Waits up to `limit` for the first picture; its size.
  rt::Result<StreamSize> wait_first(std::chrono::milliseconds limit);

  // The newest picture as RGBA; the same picture again while nothing
  // changed. An error once the stream failed.
  rt::Result<RgbaImage> latest();

  // Pictures received so far (a new one raises it).
  std::uint64_t count() const;

  // Whether the stream failed (the portal's session ended, the compositor
  // dropped it): it sends nothing more.
  bool failed() const;

  // Waits up to `limit` for a picture after the `seen`-th (count() at the
  // caller's last look); false when none came.
  bool wait_after(std::uint64_t seen, std::chrono::milliseconds limit);

  // Readable once a picture came after the last clear_change(), for poll().
  int change_fd() const { return change_fd_; }
  void clear_change() const;

  // A grabber takes the stream (hold) and lets it go; with no grabber left
  // the stream leaves the compositor's node (which then draws and sends
  // nothing for it) and the pictures kept for the next grab are let go. The
  // first hold after that joins the node again and waits up to `limit` for
  // the compositor's picture of the screen as it is then.
  rt::Result<void> hold(std::chrono::milliseconds limit);
  void let_go();
  // Whether a picture (or its RGBA copy) is kept.
  bool keeps_picture() const;

 private:
  PictureStream() = default;
  static GstFlowReturn on_sample(GstElement* sink, gpointer self);
  void on_error(std::string text);

  ElementPtr pipeline_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  SamplePtr sample_;
  std::uint64_t count_ = 0;
  int change_fd_ = -1;  // an eventfd
  std::optional<std::string> error_;
  // The RGBA copy of the newest sample, made on first use.
  std::uint64_t converted_ = 0;
  RgbaImage rgba_;
  int holders_ = 0;
  bool paused_ = false;  // no grabber holds it: it left the node
};

}  // namespace platform::gnome
