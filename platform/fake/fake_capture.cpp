#include "platform/fake/fake_capture.h"

#include "platform/capture.h"
#include "platform/fake/fake.h"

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
  s.grabs = 0;
}

}  // namespace platform::fake

namespace platform {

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
};

std::string_view capture_backend_label() { return "fake"; }

ScreenGrabber::ScreenGrabber() : impl_(std::make_unique<Impl>()) {}
ScreenGrabber::~ScreenGrabber() = default;
ScreenGrabber::ScreenGrabber(ScreenGrabber&&) noexcept = default;
ScreenGrabber& ScreenGrabber::operator=(ScreenGrabber&&) noexcept = default;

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
    return rt::errorf("monitor {} is gone", monitor_id);
  }
  std::array<std::uint8_t, 3> rgb;
  {
    auto& s = fake::capture_script();
    std::lock_guard lk(s.mu);
    if (!s.error.empty()) {
      return rt::Error(s.error);
    }
    rgb = s.rgb;
    ++s.grabs;
  }
  RgbaImage out;
  out.width = w;
  out.height = h;
  out.pixels.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
    out.pixels[i] = rgb[0];
    out.pixels[i + 1] = rgb[1];
    out.pixels[i + 2] = rgb[2];
    out.pixels[i + 3] = 255;
  }
  return out;
}

}  // namespace platform
