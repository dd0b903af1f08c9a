// Each platform function, answered by the desktop backend this process chose
// (platform/backend.h). Nothing above the platform layer knows there are two.
// The functions come from their list (platform/backend_functions.inc); the
// classes hold the chosen backend's object and pass each call to it.

#include "platform/backend.h"
#include "platform/gnome/backend.h"
#include "platform/x11/backend.h"

namespace platform {

namespace {

bool gnome_chosen() { return desktop_backend().backend == Backend::GnomeWayland; }

// The chosen backend's function of the two.
template <class F>
F* pick(F* on_x11, F* on_gnome) {
  return gnome_chosen() ? on_gnome : on_x11;
}

// A backend's object, made for the chosen one.
template <class X11, class Gnome>
std::variant<X11, Gnome> make_chosen() {
  if (gnome_chosen()) {
    return std::variant<X11, Gnome>(std::in_place_index<1>);
  }
  return std::variant<X11, Gnome>(std::in_place_index<0>);
}

}  // namespace

// Every listed function: the chosen backend's, called with the same arguments.
#define QM_PLATFORM_FUNCTION(result, name, parameters, arguments) \
  QM_PLATFORM_UNPAREN result name parameters { return pick(x11::name, gnome::name) arguments; }
#include "platform/backend_functions.inc"

struct ScreenGrabber::Impl {
  std::variant<x11::ScreenGrabber, gnome::ScreenGrabber> chosen = make_chosen<x11::ScreenGrabber, gnome::ScreenGrabber>();
};

ScreenGrabber::ScreenGrabber() : impl_(std::make_unique<Impl>()) {}
ScreenGrabber::~ScreenGrabber() = default;
ScreenGrabber::ScreenGrabber(ScreenGrabber&&) noexcept = default;
ScreenGrabber& ScreenGrabber::operator=(ScreenGrabber&&) noexcept = default;
rt::Result<RgbaImage> ScreenGrabber::grab(std::uint64_t monitor_id) {
  return std::visit([&](auto& g) { return g.grab(monitor_id); }, impl_->chosen);
}
rt::Result<ScreenPicture> ScreenGrabber::grab_picture(std::uint64_t monitor_id) {
  return std::visit([&](auto& g) { return g.grab_picture(monitor_id); }, impl_->chosen);
}
rt::Result<ScreenChange> ScreenGrabber::wait_change(std::uint64_t monitor_id, std::chrono::nanoseconds limit,
                                                    const GrabWake& wake) {
  return std::visit([&](auto& g) { return g.wait_change(monitor_id, limit, wake); }, impl_->chosen);
}
std::string_view ScreenGrabber::label() const {
  return std::visit([](const auto& g) { return g.label(); }, impl_->chosen);
}

struct PointerMoves::Impl {
  std::variant<x11::PointerMoves, gnome::PointerMoves> chosen = make_chosen<x11::PointerMoves, gnome::PointerMoves>();
};

PointerMoves::PointerMoves() : impl_(std::make_unique<Impl>()) {}
PointerMoves::~PointerMoves() = default;
PointerMoves::PointerMoves(PointerMoves&&) noexcept = default;
PointerMoves& PointerMoves::operator=(PointerMoves&&) noexcept = default;
int PointerMoves::fd() const {
  return std::visit([](const auto& m) { return m.fd(); }, impl_->chosen);
}
bool PointerMoves::take() {
  return std::visit([](auto& m) { return m.take(); }, impl_->chosen);
}

struct ActiveWindowWatch::Impl {
  std::variant<x11::ActiveWindowWatch, gnome::ActiveWindowWatch> chosen =
      make_chosen<x11::ActiveWindowWatch, gnome::ActiveWindowWatch>();
};

ActiveWindowWatch::ActiveWindowWatch() : impl_(std::make_unique<Impl>()) {}
ActiveWindowWatch::~ActiveWindowWatch() = default;
void ActiveWindowWatch::wait(std::chrono::milliseconds limit) {
  std::visit([&](auto& w) { w.wait(limit); }, impl_->chosen);
}

}  // namespace platform
