/*
 * Runs a GStreamer pipeline that receives the pictures of one PipeWire node and hands the newest
 * to callers on other threads. Once open() has started it, on_sample and on_error run on
 * GStreamer's threads, store the sample or the error, and wake both the condition-variable waiters
 * and whoever polls the eventfd. latest() converts the stored sample to RGBA on demand and uses
 * the picture counter to tell whether its copy is still current. mu_ guards this shared state, and
 * the pipeline changes state without it being held. hold() and let_go() count the users, and the
 * last one to leave stops the stream.
 */
#include "platform/gnome/picture_stream.h"

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "platform/glib.h"
#include "platform/gnome/bus.h"

namespace platform::gnome {

namespace {

// The static's initialiser runs once, even with several threads asking, and a failure is
// remembered rather than tried again.
bool gst_ready() {
  static const bool ok = [] {
    GError* e = nullptr;
    bool r = gst_init_check(nullptr, nullptr, &e) != FALSE;
    glib::ErrorPtr owned(e);
    return r;
  }();
  return ok;
}

// BGRx or BGRA rows (with their stride) to tightly packed RGBA, alpha 255.
void to_rgba(const std::uint8_t* src, std::size_t stride, bool bgr, std::uint32_t w, std::uint32_t h,
             std::uint8_t* out) {
  // Source rows lie stride bytes apart, output rows w * 4. With w = 3 and a stride of 16, row 1 is
  // read from byte 16 and written at byte 12, so the 4 bytes of padding are left out.
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* s = src + y * stride;
    std::uint8_t* d = out + std::size_t(y) * w * 4;
    for (std::uint32_t x = 0; x < w; ++x) {
      d[0] = bgr ? s[2] : s[0];
      d[1] = s[1];
      d[2] = bgr ? s[0] : s[2];
      d[3] = 255;
      s += 4;
      d += 4;
    }
  }
}

}  // namespace

rt::Result<std::unique_ptr<PictureStream>> PictureStream::open(const CastStream& stream,
                                                               std::optional<StreamSize> size, std::uint32_t max_fps) {
  if (!gst_ready()) {
    return rt::Error("GStreamer could not be initialised");
  }
  // These formats all have 4 bytes a pixel with green in the second, which to_rgba relies on.
  std::string caps = "video/x-raw,format=(string){BGRx,BGRA,RGBx,RGBA}";
  // A size of 1920x1080 at 60 adds ",width=1920,height=1080,max-framerate=60/1"; a max_fps of 0 is
  // raised to 1.
  if (size) {
    // The compositor gives a virtual monitor the size and rate negotiated.
    caps += fmt::format(",width={},height={},max-framerate={}/1", size->width, size->height,
                        std::max<std::uint32_t>(max_fps, 1));
  }
  // An existing monitor's stream keeps the rate it offers: a fixed rate
  // outside its range (KWin offers up to 60) would negotiate nothing.
  const std::string source = stream.pipewire_fd >= 0
                                 ? fmt::format("pipewiresrc fd={} path={}", stream.pipewire_fd, stream.node)
                                 : fmt::format("pipewiresrc path={}", stream.node);
  // always-copy: the compositor's buffers go back to it at once, and the
  // appsink may hold the newest one for as long as nothing changes.
  const std::string desc = fmt::format(
      "{} always-copy=true do-timestamp=true ! {} ! appsink name=sink max-buffers=1 drop=true sync=false "
      "enable-last-sample=false",
      source, caps);
  GError* e = nullptr;
  GstElement* p = gst_parse_launch(desc.c_str(), &e);
  if (p == nullptr) {
    return gerror("pipewiresrc pipeline", e);
  }
  glib::ErrorPtr warning(e);  // a pipeline may come with a warning
  std::unique_ptr<PictureStream> s(new PictureStream());
  // Non-blocking, because clear_change() reads it without knowing whether a picture came and would
  // hang on a zero counter. If eventfd fails, the uses below skip the -1 and waiting on changed_
  // still works.
  s->change_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  s->pipeline_.reset(p);
  ElementPtr sink(gst_bin_get_by_name(GST_BIN(p), "sink"));
  GstAppSinkCallbacks cb{};
  cb.new_sample = [](GstAppSink* appsink, gpointer self) {
    return on_sample(GST_ELEMENT(appsink), self);
  };
  // The callbacks keep a plain pointer to the object. Its address stays the same when the
  // unique_ptr is returned, and the destructor stops the pipeline before the object goes.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &cb, s.get(), nullptr);
  // Errors are read from the bus synchronously, on the streaming thread.
  GstBus* bus = gst_element_get_bus(p);
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* m, gpointer self) -> GstBusSyncReply {
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
          GError* err = nullptr;
          gst_message_parse_error(m, &err, nullptr);
          glib::ErrorPtr owned(err);
          static_cast<PictureStream*>(self)->on_error(err != nullptr ? err->message : "error");
        } else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
          static_cast<PictureStream*>(self)->on_error("the stream ended");
        }
        // A handler that returns GST_BUS_DROP has to release the message itself. Nothing here pops
        // the bus, so messages passed on would pile up in its queue.
        gst_message_unref(m);
        return GST_BUS_DROP;
      },
      s.get(), nullptr);
  gst_object_unref(bus);
  // Started last, so that the first picture or error already finds its handler.
  if (gst_element_set_state(p, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return rt::errorf("pipewiresrc of node {} did not start", stream.node);
  }
  return s;
}

PictureStream::~PictureStream() {
  if (pipeline_) {
    // The order matters: going to NULL ends the streaming thread, and only then can the handler,
    // the eventfd and the members it uses be taken away.
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(pipeline_.get());
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
  }
  if (change_fd_ >= 0) {
    close(change_fd_);
  }
}

// One read takes the whole eventfd counter, so three pictures need one call. Call it before
// latest(): a picture that arrives between the two then leaves the descriptor readable instead of
// going unnoticed.
void PictureStream::clear_change() const {
  std::uint64_t n = 0;
  if (change_fd_ >= 0) {
    (void)!read(change_fd_, &n, sizeof n);
  }
}

GstFlowReturn PictureStream::on_sample(GstElement* sink, gpointer self) {
  auto* s = static_cast<PictureStream*>(self);
  SamplePtr sample(gst_app_sink_pull_sample(GST_APP_SINK(sink)));
  if (!sample) {
    return GST_FLOW_OK;
  }
  {
    std::lock_guard lk(s->mu_);
    if (s->paused_) {
      return GST_FLOW_OK;  // one that was on its way when the stream stopped
    }
    // Sample and count change under one lock, so comparing converted_ with count_ tells whether
    // rgba_ was made from this sample.
    s->sample_ = std::move(sample);
    ++s->count_;
  }
  s->changed_.notify_all();
  if (s->change_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!write(s->change_fd_, &one, sizeof one);
  }
  return GST_FLOW_OK;
}

void PictureStream::on_error(std::string text) {
  {
    std::lock_guard lk(mu_);
    // The first error is kept and never cleared, so a failure is final for this object. count_
    // stays as it is, which is why the waits test error_ too.
    if (!error_) {
      error_ = std::move(text);
    }
  }
  changed_.notify_all();
  if (change_fd_ >= 0) {
    const std::uint64_t one = 1;
    (void)!write(change_fd_, &one, sizeof one);
  }
}

rt::Result<void> PictureStream::hold(std::chrono::milliseconds limit) {
  std::uint64_t before = 0;
  {
    std::lock_guard lk(mu_);
    // The holder is counted before anything can fail, so a hold that returns an error still counts
    // until a let_go(). The first hold after open() finds the stream running and returns at once.
    if (holders_++ > 0 || !paused_) {
      return {};
    }
    // Cleared before the restart, or on_sample would throw the new pictures away. count_ goes on
    // across a pause: with 40 pictures so far, the wait below is for the 41st.
    paused_ = false;
    before = count_;
  }
  // Set outside the lock: the streaming thread takes it for each sample.
  if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return rt::Error("the screen-cast stream did not start again");
  }
  if (!wait_after(before, limit)) {
    return rt::errorf("no picture from the screen-cast stream within {} ms of its start", limit.count());
  }
  return {};
}

void PictureStream::let_go() {
  {
    std::lock_guard lk(mu_);
    // With two holders the first call goes from 2 to 1 and returns, the second reaches 0 and stops
    // the stream. A call without a holder does nothing.
    if (holders_ == 0 || --holders_ > 0) {
      return;
    }
    // Set before the stream stops, so late samples are dropped. The lock is released first because
    // the state change waits for the streaming thread, which may itself be waiting for mu_ in
    // on_sample.
    paused_ = true;
  }
  // READY, not PAUSED: the stream leaves the node, its buffers go, and
  // joining again brings a picture at once (a paused stream that starts
  // again waits for the screen to change).
  gst_element_set_state(pipeline_.get(), GST_STATE_READY);
  std::lock_guard lk(mu_);
  sample_.reset();
  rgba_ = RgbaImage{};
  converted_ = 0;
}

bool PictureStream::keeps_picture() const {
  std::lock_guard lk(mu_);
  return sample_ != nullptr || !rgba_.pixels.empty();
}

std::uint64_t PictureStream::count() const {
  std::lock_guard lk(mu_);
  return count_;
}

bool PictureStream::failed() const {
  std::lock_guard lk(mu_);
  return error_.has_value();
}

// Returns at once if the count is already past `seen`. A failed stream also gives true, so true
// alone does not promise a new picture.
bool PictureStream::wait_after(std::uint64_t seen, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return changed_.wait_for(lk, limit, [&] { return count_ > seen || error_.has_value(); });
}

rt::Result<StreamSize> PictureStream::wait_first(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  changed_.wait_for(lk, limit, [&] { return count_ > 0 || error_.has_value(); });
  if (error_) {
    return rt::Error("the screen-cast stream failed: " + *error_);
  }
  if (count_ == 0) {
    return rt::errorf("no picture from the screen-cast stream within {} ms", limit.count());
  }
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample_.get()))) {
    return rt::Error("the screen-cast stream's pictures have no size");
  }
  return StreamSize{std::uint32_t(GST_VIDEO_INFO_WIDTH(&info)), std::uint32_t(GST_VIDEO_INFO_HEIGHT(&info))};
}

rt::Result<RgbaImage> PictureStream::latest() {
  std::unique_lock lk(mu_);
  if (error_) {
    return rt::Error("the screen-cast stream failed: " + *error_);
  }
  if (!sample_) {
    return rt::Error("no picture from the screen-cast stream yet");
  }
  // Converts once per picture: two calls at count 7 share one conversion. The sample check above
  // has ruled out the start, where both counters are 0.
  if (converted_ != count_) {
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample_.get()))) {
      return rt::Error("a screen-cast picture without a format");
    }
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample_.get()), GST_MAP_READ)) {
      return rt::Error("a screen-cast picture could not be read");
    }
    const auto fmt = GST_VIDEO_INFO_FORMAT(&info);
    const bool bgr = fmt == GST_VIDEO_FORMAT_BGRx || fmt == GST_VIDEO_FORMAT_BGRA;
    rgba_.width = std::uint32_t(GST_VIDEO_INFO_WIDTH(&info));
    rgba_.height = std::uint32_t(GST_VIDEO_INFO_HEIGHT(&info));
    rgba_.pixels.resize(std::size_t(rgba_.width) * rgba_.height * 4);
    to_rgba(static_cast<const std::uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0)),
            std::size_t(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0)), bgr, rgba_.width, rgba_.height,
            rgba_.pixels.data());
    gst_video_frame_unmap(&frame);
    // Set after a successful conversion, so a picture that could not be mapped is tried again on
    // the next call.
    converted_ = count_;
  }
  // The caller gets a copy made under the lock, which later conversions do not touch.
  return rgba_;
}

}  // namespace platform::gnome
