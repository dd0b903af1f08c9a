// Monitors, capture, the virtual display and the cursor on GNOME on Wayland:
// the compositor's monitor configuration and its screen-cast streams.

#include <fmt/format.h>

#include <thread>

#include "platform/gnome/backend.h"
#include "platform/grab_wait.h"
#include "platform/gnome/desktop.h"
#include "platform/gnome/mutter_session.h"
#include "platform/gnome/portal.h"

namespace platform::gnome {

namespace {

// No limit of the compositor's own: what a software renderer draws.
constexpr std::uint32_t MAX_SIDE = 8192;

}  // namespace

rt::Result<std::vector<Monitor>> monitors() {
  auto& d = Desktop::get();
  std::lock_guard lk(d.mutex());
  return d.monitors();
}

rt::Result<void> grant_monitor_cast(const std::function<void()>& asking) { return Desktop::get().grant_cast(asking); }

std::string_view capture_backend_label() { return "pipewire"; }

// The compositor's first picture after the stream starts again.
constexpr auto RESTART_PICTURE_WAIT = std::chrono::seconds(2);

// The stream a grabber reads is held while it reads it: once no grabber holds
// it, it pauses and lets go of its pictures.
struct ScreenGrabber::Impl {
  std::uint64_t id = 0;
  std::shared_ptr<PictureStream> pictures;  // held while set
  std::uint64_t seen = 0;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { drop(); }
  void drop() {
    if (pictures) {
      pictures->let_go();
      pictures.reset();
    }
  }
};

ScreenGrabber::ScreenGrabber() : impl_(std::make_unique<Impl>()) {}
ScreenGrabber::~ScreenGrabber() = default;
ScreenGrabber::ScreenGrabber(ScreenGrabber&&) noexcept = default;
ScreenGrabber& ScreenGrabber::operator=(ScreenGrabber&&) noexcept = default;
std::string_view ScreenGrabber::label() const { return capture_backend_label(); }

rt::Result<RgbaImage> ScreenGrabber::grab(std::uint64_t monitor_id) {
  if (!impl_->pictures || impl_->id != monitor_id) {
    auto p = [&] {
      auto& d = Desktop::get();
      std::lock_guard lk(d.mutex());
      return d.pictures_of(monitor_id);
    }();
    if (!p) {
      return std::move(p).error();
    }
    impl_->drop();
    if (auto held = (*p)->hold(RESTART_PICTURE_WAIT); !held) {
      (*p)->let_go();
      return std::move(held).error();
    }
    impl_->pictures = std::move(*p);
    impl_->id = monitor_id;
    impl_->seen = 0;
  }
  impl_->seen = impl_->pictures->count();
  auto image = impl_->pictures->latest();
  if (!image) {
    impl_->drop();  // looked up again: the monitor may be new
  }
  return image;
}

// The compositor sends a picture when the screen changed (damage): a new one
// since the last grab is the change.
rt::Result<ScreenPicture> ScreenGrabber::grab_picture(std::uint64_t monitor_id) {
  auto image = grab(monitor_id);
  if (!image) {
    return std::move(image).error();
  }
  return whole_picture(std::move(*image));
}

rt::Result<ScreenChange> ScreenGrabber::wait_change(std::uint64_t monitor_id, std::chrono::nanoseconds limit,
                                                    const GrabWake& wake) {
  if (!impl_->pictures || impl_->id != monitor_id) {
    return ScreenChange::Changed;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    impl_->pictures->clear_change();
    if (impl_->pictures->count() > impl_->seen) {
      return ScreenChange::Changed;
    }
    switch (detail::wait_fd_or_wake(impl_->pictures->change_fd(), wake, deadline)) {
      case detail::Ready::Fd:
      case detail::Ready::Slice: continue;
      case detail::Ready::Woken: return ScreenChange::Woken;
      case detail::Ready::TimedOut: return ScreenChange::TimedOut;
      case detail::Ready::Hangup: return rt::Error("the screen-cast stream's wake-up failed");
    }
  }
}

std::optional<CursorPosition> cursor_position() {
  auto& d = Desktop::get();
  std::lock_guard lk(d.mutex());
  if (!d.last_pointer) {
    return std::nullopt;
  }
  return CursorPosition{d.last_pointer->first, d.last_pointer->second};
}

rt::Result<CursorImage> cursor_image() {
  return rt::Error("the compositor draws the cursor into the screen-cast pictures");
}

// No picture to read again: the count never moves.
std::uint64_t cursor_changes() { return 0; }

bool vdisplay_supported() { return mutter_present() || portal_offer().virtual_source(); }

// The compositor's virtual monitor is the one way here; a session of a run
// that was killed ends with its bus connection, so nothing is left to remove.
rt::Result<void> vdisplay_remove_stale() { return {}; }

rt::Result<VirtualOutput> vdisplay_claim(VirtualKind from) {
  if (from == VirtualKind::GrownScreen) {
    return rt::Error("the compositor's virtual monitor is the only way here");
  }
  if (!mutter_present()) {
    const PortalOffer& offer = portal_offer();
    if (!offer.present) {
      return rt::Error("neither the compositor's screen-cast interface nor the desktop portal is on the session bus");
    }
    if (!offer.virtual_source()) {
      return rt::errorf("the desktop portal offers no virtual source ({})", offer.describe());
    }
  }
  return VirtualOutput{VIRTUAL_ID, "virtual"};
}

rt::Result<VirtualOutputLimits> vdisplay_limits(const VirtualOutput&) {
  return VirtualOutputLimits{MAX_SIDE, MAX_SIDE};
}

rt::Result<void> vdisplay_apply(const VirtualOutput&, std::uint32_t width, std::uint32_t height, double refresh) {
  if (width == 0 || height == 0 || width > MAX_SIDE || height > MAX_SIDE) {
    return rt::errorf("{}x{} is outside 1..{} on each side", width, height, MAX_SIDE);
  }
  auto& d = Desktop::get();
  std::lock_guard lk(d.mutex());
  return d.make_virtual(width, height, refresh);
}

rt::Result<void> vdisplay_release(const VirtualOutput&) {
  auto& d = Desktop::get();
  std::lock_guard lk(d.mutex());
  d.drop_virtual();
  return {};
}

// The compositor moves the pointer onto any stream of its own.
rt::Result<bool> vdisplay_pointer_reaches(const VirtualOutput&) { return true; }

rt::Result<OutputState> vdisplay_state(const VirtualOutput&) {
  auto& d = Desktop::get();
  std::lock_guard lk(d.mutex());
  OutputState st;
  const auto& v = d.virtual_monitor();
  if (!v) {
    return st;
  }
  auto list = d.monitors();
  if (!list) {
    return std::move(list).error();
  }
  for (const auto& m : *list) {
    if (m.id == VIRTUAL_ID) {
      st.online = true;
      st.active = true;
      st.x = m.x;
      st.y = m.y;
      st.width = m.width;
      st.height = m.height;
      st.mode = OutputMode{v->width, v->height, v->refresh};
    }
  }
  return st;
}

rt::Result<std::vector<OutputMode>> vdisplay_modes(const VirtualOutput&) {
  auto& d = Desktop::get();
  std::lock_guard lk(d.mutex());
  const auto& v = d.virtual_monitor();
  if (!v) {
    return std::vector<OutputMode>{};
  }
  return std::vector<OutputMode>{{v->width, v->height, v->refresh}};
}

std::optional<Monitor> virtual_display_monitor() {
  auto& d = Desktop::get();
  std::lock_guard lk(d.mutex());
  if (!d.virtual_monitor()) {
    return std::nullopt;
  }
  auto list = d.monitors();
  if (!list) {
    return std::nullopt;
  }
  for (const auto& m : *list) {
    if (m.id == VIRTUAL_ID) {
      return m;
    }
  }
  return std::nullopt;
}

// The window manager's side: a Wayland compositor lets no client read or
// move other clients' windows, so these answer as where no manager speaks EWMH.
std::variant<FrontWindow, WindowError> front_window() { return WindowError{WindowFault::NoWindowManager, 0}; }
std::optional<WindowError> window_command(const FrontWindow&, WindowCommand) {
  return WindowError{WindowFault::NoWindowManager, 0};
}
std::variant<Rect, WindowError> window_frame(const FrontWindow&) { return WindowError{WindowFault::NoWindowManager, 0}; }
std::optional<WindowError> move_window_frame(const FrontWindow&, const Rect&) {
  return WindowError{WindowFault::NoWindowManager, 0};
}
std::optional<WindowError> toggle_showing_desktop() { return WindowError{WindowFault::NoWindowManager, 0}; }
std::optional<std::string> front_program() { return std::nullopt; }

struct ActiveWindowWatch::Impl {};
ActiveWindowWatch::ActiveWindowWatch() : impl_(std::make_unique<Impl>()) {}
ActiveWindowWatch::~ActiveWindowWatch() = default;
void ActiveWindowWatch::wait(std::chrono::milliseconds limit) {
  // Nothing tells a Wayland client that the active window changed.
  std::this_thread::sleep_for(limit);
}

PermissionState permissions() {
  // What the compositor grants: its own interfaces answer to any client of
  // the session bus; the portal asks the user when a session starts, for
  // what it offers.
  PermissionState out;
  if (mutter_present()) {
    out.screen_capture = true;
    out.accessibility = true;
    return out;
  }
  const PortalOffer& offer = portal_offer();
  out.screen_capture = offer.monitor_source() || offer.virtual_source();
  out.capture_block = out.screen_capture ? CaptureBlock::Clear : CaptureBlock::PortalNoCast;
  out.accessibility = offer.input();
  out.input_block = out.accessibility ? InputBlock::Clear : InputBlock::PortalNoInput;
  out.virtual_display = offer.virtual_source();
  return out;
}

bool request_permission(std::string_view) { return false; }

}  // namespace platform::gnome
