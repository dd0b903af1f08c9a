// Each platform function, answered by the desktop backend this process chose
// (platform/backend.h). Nothing above the platform layer knows there are two.

#include "platform/backend.h"
#include "platform/x11/backend.h"

namespace platform {


rt::Result<std::vector<Monitor>> monitors() { return x11::monitors(); }

std::string_view capture_backend_label() { return x11::capture_backend_label(); }

struct ScreenGrabber::Impl {
  x11::ScreenGrabber x11;
};

ScreenGrabber::ScreenGrabber() : impl_(std::make_unique<Impl>()) {}
ScreenGrabber::~ScreenGrabber() = default;
ScreenGrabber::ScreenGrabber(ScreenGrabber&&) noexcept = default;
ScreenGrabber& ScreenGrabber::operator=(ScreenGrabber&&) noexcept = default;
rt::Result<RgbaImage> ScreenGrabber::grab(std::uint64_t monitor_id) { return impl_->x11.grab(monitor_id); }
rt::Result<ScreenChange> ScreenGrabber::wait_change(std::uint64_t monitor_id, std::chrono::nanoseconds limit,
                                                    const GrabWake& wake) {
  return impl_->x11.wait_change(monitor_id, limit, wake);
}

std::optional<CursorPosition> cursor_position() { return x11::cursor_position(); }
rt::Result<CursorImage> cursor_image() { return x11::cursor_image(); }

rt::Result<void> post_mouse(MouseEventType type, double x, double y) { return x11::post_mouse(type, x, y); }
rt::Result<void> post_tablet_proximity(bool enter) { return x11::post_tablet_proximity(enter); }
rt::Result<void> post_tablet(const TabletPoint& p) { return x11::post_tablet(p); }
rt::Result<void> post_key(std::uint16_t code, bool down) { return x11::post_key(code, down); }
rt::Result<void> post_scroll(ScrollDirection direction) { return x11::post_scroll(direction); }
rt::Result<void> move_pointer_by(std::int32_t dx, std::int32_t dy) { return x11::move_pointer_by(dx, dy); }
LayoutMap layout_map() { return x11::layout_map(); }
void release_key_bindings() { x11::release_key_bindings(); }

rt::Result<void> post_text(std::u32string_view text, const std::function<bool()>& stop) {
  return x11::post_text(text, stop);
}
rt::Result<void> post_media_key(MediaKey key) { return x11::post_media_key(key); }
void release_typing_keys(std::chrono::milliseconds wait_at_most) { x11::release_typing_keys(wait_at_most); }

bool vdisplay_supported() { return x11::vdisplay_supported(); }
rt::Result<VirtualOutput> vdisplay_claim() { return x11::vdisplay_claim(); }
rt::Result<VirtualOutputLimits> vdisplay_limits(const VirtualOutput& out) { return x11::vdisplay_limits(out); }
rt::Result<void> vdisplay_apply(const VirtualOutput& out, std::uint32_t width, std::uint32_t height, double refresh) {
  return x11::vdisplay_apply(out, width, height, refresh);
}
rt::Result<void> vdisplay_release(const VirtualOutput& out) { return x11::vdisplay_release(out); }
rt::Result<OutputState> vdisplay_state(const VirtualOutput& out) { return x11::vdisplay_state(out); }
rt::Result<std::vector<OutputMode>> vdisplay_modes(const VirtualOutput& out) { return x11::vdisplay_modes(out); }

std::variant<FrontWindow, WindowError> front_window() { return x11::front_window(); }
std::optional<WindowError> window_command(const FrontWindow& w, WindowCommand command) {
  return x11::window_command(w, command);
}
std::variant<Rect, WindowError> window_frame(const FrontWindow& w) { return x11::window_frame(w); }
std::optional<WindowError> move_window_frame(const FrontWindow& w, const Rect& frame) {
  return x11::move_window_frame(w, frame);
}
std::optional<WindowError> toggle_showing_desktop() { return x11::toggle_showing_desktop(); }
std::optional<Monitor> virtual_display_monitor() { return x11::virtual_display_monitor(); }
std::optional<std::string> front_program() { return x11::front_program(); }

struct ActiveWindowWatch::Impl {
  x11::ActiveWindowWatch x11;
};

ActiveWindowWatch::ActiveWindowWatch() : impl_(std::make_unique<Impl>()) {}
ActiveWindowWatch::~ActiveWindowWatch() = default;
void ActiveWindowWatch::wait(std::chrono::milliseconds limit) { impl_->x11.wait(limit); }

PermissionState permissions() { return x11::permissions(); }
bool request_permission(std::string_view which) { return x11::request_permission(which); }

}  // namespace platform
