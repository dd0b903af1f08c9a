/*
 * Serves screen grabs and change reports from a scripted colour and a paint counter. A successful
 * grab notes the monitor and the paint count it saw; wait_change compares that note with the
 * script until they differ, the wake fires or the time is up. The monitor's size comes from the
 * fake monitor list, which has a lock of its own; the two locks are taken one after the other,
 * never nested.
 */
#include "platform/fake/fake_capture.h"

#include <optional>

#include "platform/capture.h"
#include "platform/fake/fake.h"
#include "platform/grab_wait.h"

namespace platform::fake {

CaptureScript& capture_script() {
  static CaptureScript s;
  return s;
}

void reset_capture() {
  auto& s = capture_script();
  std::lock_guard lk(s.mu);
  s.rgb = {0, 0, 0};
  s.error.clear();
  s.change_error.clear();
  s.grabs = 0;
}

void paint(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  auto& s = capture_script();
  std::lock_guard lk(s.mu);
  s.rgb = {r, g, b};
  ++s.paints;
}

std::uint64_t grabs() {
  auto& s = capture_script();
  std::lock_guard lk(s.mu);
  return s.grabs;
}

}  // namespace platform::fake

namespace platform {

// The count follows Impl objects, so moving a grabber hands over its Impl and leaves live_grabbers
// as it was. Copying is deleted because a copy would lower the count without having raised it.
struct ScreenGrabber::Impl {
  Impl() {
    auto& s = fake::capture_script();
    std::lock_guard lk(s.mu);
    ++s.live_grabbers;
  }
  ~Impl() {
    auto& s = fake::capture_script();
    std::lock_guard lk(s.mu);
    --s.live_grabbers;
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  // The monitor and the screen's paint count at the last good picture.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> last;
};

std::string_view capture_backend_label() { return "fake"; }

ScreenGrabber::ScreenGrabber() : impl_(std::make_unique<Impl>()) {}
ScreenGrabber::~ScreenGrabber() = default;
ScreenGrabber::ScreenGrabber(ScreenGrabber&&) noexcept = default;
ScreenGrabber& ScreenGrabber::operator=(ScreenGrabber&&) noexcept = default;

std::string_view ScreenGrabber::label() const { return capture_backend_label(); }

rt::Result<RgbaImage> ScreenGrabber::grab(std::uint64_t monitor_id) {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool found = false;
  {
    auto& st = fake::state();
    std::lock_guard lk(st.mu);
    for (const auto& m : st.monitors) {
      if (m.id == monitor_id) {
        w = m.width;
        h = m.height;
        found = true;
        break;
      }
    }
  }
  if (!found) {
    // Forgetting the last picture makes the next wait_change answer Changed at once, unless
    // change_error is set, so the caller grabs again rather than waits.
    impl_->last.reset();
    return rt::errorf("monitor {} is gone", monitor_id);
  }
  std::array<std::uint8_t, 3> rgb;
  {
    auto& s = fake::capture_script();
    std::lock_guard lk(s.mu);
    if (!s.error.empty()) {
      impl_->last.reset();
      return rt::Error(s.error);
    }
    rgb = s.rgb;
    ++s.grabs;
    // Noted under the same lock that read the colour, so a paint() after this grab always shows as
    // a change.
    impl_->last.emplace(monitor_id, s.paints);
  }
  RgbaImage out;
  out.width = w;
  out.height = h;
  // Widened before multiplying, so the product is not cut to 32 bits; 1920x1080 takes 8294400
  // bytes.
  out.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
    out.pixels[i] = rgb[0];
    out.pixels[i + 1] = rgb[1];
    out.pixels[i + 2] = rgb[2];
    out.pixels[i + 3] = 255;
  }
  return out;
}

rt::Result<ScreenPicture> ScreenGrabber::grab_picture(std::uint64_t monitor_id) {
  auto image = grab(monitor_id);
  if (!image) {
    return std::move(image).error();
  }
  return whole_picture(std::move(*image));
}

rt::Result<ScreenChange> ScreenGrabber::wait_change(std::uint64_t monitor_id, std::chrono::nanoseconds limit,
                                                    const GrabWake& wake) {
  // Fixed once, so the repeated short waits below do not extend the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto& s = fake::capture_script();
  for (;;) {
    {
      std::lock_guard lk(s.mu);
      if (!s.change_error.empty()) {
        return rt::Error(s.change_error);
      }
      // After a grab of monitor 1 at paint count 3 the note is {1, 3}; one paint() makes the count
      // 4 and this answers Changed. The note is not updated here, so the answer stays Changed
      // until the next good grab.
      if (!impl_->last || impl_->last->first != monitor_id || impl_->last->second != s.paints) {
        return ScreenChange::Changed;
      }
    }
    // The script has no descriptor: it is looked at every 2 ms.
    switch (detail::wait_fd_or_wake(-1, wake, deadline, std::chrono::milliseconds(2))) {
      case detail::Ready::Woken:
        return ScreenChange::Woken;
      case detail::Ready::TimedOut:
        return ScreenChange::TimedOut;
      default:
        break;
    }
  }
}

}  // namespace platform
