// Each platform function, answered by the desktop backend this process chose
// (platform/backend.h). Nothing above the platform layer knows there are two.

#include "platform/backend.h"
#include "platform/gnome/backend.h"
#include "platform/x11/backend.h"

namespace platform {

namespace {

// The choice is made once per process, so this answers the same on every call and from every
// thread. Any backend value but GnomeWayland counts as X11.
bool gnome_chosen() { return desktop_backend().backend == Backend::GnomeWayland; }

// The chosen backend's function of the two.
template <class F>
F* pick(F* on_x11, F* on_gnome) {
  // F is deduced from both arguments, so the two functions must have exactly the same type: a
  // parameter changed in one backend only stops the build here. Nothing is called yet; the caller
  // adds the arguments in a second pair of parentheses.
  return gnome_chosen() ? on_gnome : on_x11;
}

// A backend's object, made for the chosen one.
template <class X11, class Gnome>
std::variant<X11, Gnome> make_chosen() {
  // Only the chosen backend's object is constructed, so the other one's constructor never runs.
  // The indexes follow the template arguments: 0 is X11, 1 is Gnome.
  if (gnome_chosen()) {
    return std::variant<X11, Gnome>(std::in_place_index<1>);
  }
  // Built in place and returned without a move, so a backend class needs a default constructor but
  // need not be movable.
  return std::variant<X11, Gnome>(std::in_place_index<0>);
}

}  // namespace

// With Backend::X11, pick gives x11::monitors and the last parentheses run it. The result goes
// back as it is: when the chosen backend fails, the other is not tried.
rt::Result<std::vector<Monitor>> monitors() { return pick(x11::monitors, gnome::monitors)(); }

// The view is passed on without copying its text, so the backend's characters must outlive this
// call.
std::string_view capture_backend_label() { return pick(x11::capture_backend_label, gnome::capture_backend_label)(); }

// Holds one backend's grabber, settled at construction. No method here assigns to the variant, so
// it keeps that alternative for as long as the Impl lives.
struct ScreenGrabber::Impl {
  std::variant<x11::ScreenGrabber, gnome::ScreenGrabber> chosen = make_chosen<x11::ScreenGrabber, gnome::ScreenGrabber>();
};

ScreenGrabber::ScreenGrabber() : impl_(std::make_unique<Impl>()) {}
// The destructor and the moves are defaulted here, after Impl is defined, because destroying an
// Impl needs the complete type.
ScreenGrabber::~ScreenGrabber() = default;
// A move hands over the pointer only, so the backend's grabber stays at its address. The source is
// left without an Impl and must be assigned to again before any method is called on it.
ScreenGrabber::ScreenGrabber(ScreenGrabber&&) noexcept = default;
ScreenGrabber& ScreenGrabber::operator=(ScreenGrabber&&) noexcept = default;
rt::Result<RgbaImage> ScreenGrabber::grab(std::uint64_t monitor_id) {
  // The lambda is compiled for both alternatives, so both grabbers need this method with the same
  // return type.
  return std::visit([&](auto& g) { return g.grab(monitor_id); }, impl_->chosen);
}
rt::Result<ScreenPicture> ScreenGrabber::grab_picture(std::uint64_t monitor_id) {
  return std::visit([&](auto& g) { return g.grab_picture(monitor_id); }, impl_->chosen);
}
// The wake is lent by reference and must live until this returns; a notify() on it from another
// thread is what can end the wait early.
rt::Result<ScreenChange> ScreenGrabber::wait_change(std::uint64_t monitor_id, std::chrono::nanoseconds limit,
                                                    const GrabWake& wake) {
  return std::visit([&](auto& g) { return g.wait_change(monitor_id, limit, wake); }, impl_->chosen);
}
std::string_view ScreenGrabber::label() const {
  return std::visit([](const auto& g) { return g.label(); }, impl_->chosen);
}

std::optional<CursorPosition> cursor_position() { return pick(x11::cursor_position, gnome::cursor_position)(); }
rt::Result<CursorImage> cursor_image() { return pick(x11::cursor_image, gnome::cursor_image)(); }
std::uint64_t cursor_changes() { return pick(x11::cursor_changes, gnome::cursor_changes)(); }

struct PointerMoves::Impl {
  std::variant<x11::PointerMoves, gnome::PointerMoves> chosen = make_chosen<x11::PointerMoves, gnome::PointerMoves>();
};

PointerMoves::PointerMoves() : impl_(std::make_unique<Impl>()) {}
PointerMoves::~PointerMoves() = default;
PointerMoves::PointerMoves(PointerMoves&&) noexcept = default;
PointerMoves& PointerMoves::operator=(PointerMoves&&) noexcept = default;
// The descriptor comes from the backend object inside the Impl, so it should not be used after
// this PointerMoves is gone.
int PointerMoves::fd() const {
  return std::visit([](const auto& m) { return m.fd(); }, impl_->chosen);
}
bool PointerMoves::take() {
  return std::visit([](auto& m) { return m.take(); }, impl_->chosen);
}

rt::Result<void> post_mouse(MouseEventType type, double x, double y) { return pick(x11::post_mouse, gnome::post_mouse)(type, x, y); }
rt::Result<void> post_tablet_proximity(bool enter) { return pick(x11::post_tablet_proximity, gnome::post_tablet_proximity)(enter); }
rt::Result<void> post_tablet(const TabletPoint& p) { return pick(x11::post_tablet, gnome::post_tablet)(p); }
// A press and its later release reach the same backend because the choice cannot change between
// them.
rt::Result<void> post_key(std::uint16_t code, bool down) { return pick(x11::post_key, gnome::post_key)(code, down); }
rt::Result<void> post_scroll(ScrollDirection direction) { return pick(x11::post_scroll, gnome::post_scroll)(direction); }
rt::Result<void> move_pointer_by(std::int32_t dx, std::int32_t dy) { return pick(x11::move_pointer_by, gnome::move_pointer_by)(dx, dy); }
LayoutMap layout_map() { return pick(x11::layout_map, gnome::layout_map)(); }
void release_key_bindings() { pick(x11::release_key_bindings, gnome::release_key_bindings)(); }

// Both the text and `stop` are borrowed for the length of the call. `stop` is not called here,
// only handed to the backend.
rt::Result<void> post_text(std::u32string_view text, const std::function<bool()>& stop) {
  return pick(x11::post_text, gnome::post_text)(text, stop);
}
rt::Result<void> post_media_key(MediaKey key) { return pick(x11::post_media_key, gnome::post_media_key)(key); }
void release_typing_keys(std::chrono::milliseconds wait_at_most) { pick(x11::release_typing_keys, gnome::release_typing_keys)(wait_at_most); }

bool vdisplay_supported() { return pick(x11::vdisplay_supported, gnome::vdisplay_supported)(); }
// An output claimed here can be given to the other vdisplay functions without noting its backend,
// since they all follow the same fixed choice.
rt::Result<VirtualOutput> vdisplay_claim(VirtualKind from) { return pick(x11::vdisplay_claim, gnome::vdisplay_claim)(from); }
rt::Result<void> vdisplay_remove_stale() { return pick(x11::vdisplay_remove_stale, gnome::vdisplay_remove_stale)(); }
rt::Result<VirtualOutputLimits> vdisplay_limits(const VirtualOutput& out) { return pick(x11::vdisplay_limits, gnome::vdisplay_limits)(out); }
// Width and height have the same type, so swapping them would still compile; keep the order in
// both backends.
rt::Result<void> vdisplay_apply(const VirtualOutput& out, std::uint32_t width, std::uint32_t height, double refresh) {
  return pick(x11::vdisplay_apply, gnome::vdisplay_apply)(out, width, height, refresh);
}
rt::Result<void> vdisplay_release(const VirtualOutput& out) { return pick(x11::vdisplay_release, gnome::vdisplay_release)(out); }
rt::Result<OutputState> vdisplay_state(const VirtualOutput& out) { return pick(x11::vdisplay_state, gnome::vdisplay_state)(out); }
rt::Result<std::vector<OutputMode>> vdisplay_modes(const VirtualOutput& out) { return pick(x11::vdisplay_modes, gnome::vdisplay_modes)(out); }

std::variant<FrontWindow, WindowError> front_window() { return pick(x11::front_window, gnome::front_window)(); }
// `w` should come from front_window() in this same process, so that the backend reading it is the
// one that filled it in.
std::optional<WindowError> window_command(const FrontWindow& w, WindowCommand command) {
  return pick(x11::window_command, gnome::window_command)(w, command);
}
std::variant<Rect, WindowError> window_frame(const FrontWindow& w) { return pick(x11::window_frame, gnome::window_frame)(w); }
std::optional<WindowError> move_window_frame(const FrontWindow& w, const Rect& frame) {
  return pick(x11::move_window_frame, gnome::move_window_frame)(w, frame);
}
std::optional<WindowError> toggle_showing_desktop() { return pick(x11::toggle_showing_desktop, gnome::toggle_showing_desktop)(); }
std::optional<Monitor> virtual_display_monitor() { return pick(x11::virtual_display_monitor, gnome::virtual_display_monitor)(); }
std::optional<std::string> front_program() { return pick(x11::front_program, gnome::front_program)(); }

struct ActiveWindowWatch::Impl {
  std::variant<x11::ActiveWindowWatch, gnome::ActiveWindowWatch> chosen =
      make_chosen<x11::ActiveWindowWatch, gnome::ActiveWindowWatch>();
};

ActiveWindowWatch::ActiveWindowWatch() : impl_(std::make_unique<Impl>()) {}
ActiveWindowWatch::~ActiveWindowWatch() = default;
void ActiveWindowWatch::wait(std::chrono::milliseconds limit) {
  std::visit([&](auto& w) { w.wait(limit); }, impl_->chosen);
}

PermissionState permissions() { return pick(x11::permissions, gnome::permissions)(); }
bool request_permission(std::string_view which) { return pick(x11::request_permission, gnome::request_permission)(which); }

}  // namespace platform
