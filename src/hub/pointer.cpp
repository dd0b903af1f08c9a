// Phone pointers to injected samples, and the one held press that must be
// released when its phone or data channel goes away.

#include "hub/hub.h"
#include "hub/protocol/protocol.h"
#include "rt/logging.h"
#include "rt/numeric.h"

namespace hub {

namespace {
constexpr std::string_view TARGET = "quillmar::hub";
}  // namespace

std::optional<input::PointerSample> parse_pointer(const rt::Json& msg) {
  const auto p = protocol::Pointer::read(msg);
  if (!p.phase) {
    return std::nullopt;
  }
  input::PointerSample s;
  if (*p.phase == "down") {
    s.phase = input::PointerPhase::Down;
  } else if (*p.phase == "move") {
    s.phase = input::PointerPhase::Move;
  } else if (*p.phase == "up") {
    s.phase = input::PointerPhase::Up;
  } else {
    return std::nullopt;
  }
  s.x = p.x;
  s.y = p.y;
  s.pressure = p.pressure.value_or(s.phase == input::PointerPhase::Up ? 0.0 : 0.5);
  s.tilt_x = p.tilt_x;
  s.tilt_y = p.tilt_y;
  s.is_pen = p.pointer_type == "pen";
  return s;
}

namespace {

using Inject = std::function<void(const input::ScreenRect&, const input::PointerSample&)>;

void inject_sample(const Inject& inject, Hub::Held& held, std::size_t display, const input::PointerSample& sample,
                   const std::string& owner) {
  auto rect = input::macos_backend::rect_for_display(display);
  if (!rect) {
    qlog::warn(TARGET, "pointer: rect_for_display({}): {:#}", display, rect.error());
    return;
  }
  // Injected and noted as one step: without an injector, samples and
  // releases come from tasks that run at once, and a release between the
  // two would take a press the desktop has already seen moved.
  std::lock_guard lk(held.mu);
  inject(*rect, sample);
  if (sample.phase == input::PointerPhase::Up) {
    held.value.reset();
  } else {
    held.value.emplace(*rect, sample);
    held.owner = owner;
  }
}

void release(const Inject& inject, Hub::Held& held, const std::string& owner) {
  std::optional<std::pair<input::ScreenRect, input::PointerSample>> taken;
  std::lock_guard lk(held.mu);
  if (held.owner != owner) {
    return;  // another phone's press: it goes on
  }
  taken.swap(held.value);
  if (!taken) {
    return;
  }
  qlog::info(TARGET, "pointer: 押したまま切れたので離します");
  auto up = taken->second;
  up.phase = input::PointerPhase::Up;
  up.pressure = 0.0;
  inject(taken->first, up);
}

}  // namespace

void Hub::run_input(std::function<void()> job, bool always) {
  if (!injector) {
    job();
    return;
  }
  (void)injector->post(std::move(job), always);
}

rt::Task<void> Hub::handle_pointer(rt::Json msg, std::string owner) {
  std::optional<std::size_t> display;
  {
    auto st = co_await state.lock();
    display = st->capture_display;
  }
  if (!display) {
    co_return;
  }
  auto sample = parse_pointer(msg);
  if (!sample) {
    co_return;
  }
  run_input([inject = seams.inject, held = held, index = *display, s = *sample, owner = std::move(owner)] {
    inject_sample(inject, *held, index, s, owner);
  },
            false);
}

void Hub::release_held(std::string owner) {
  run_input([inject = seams.inject, held = held, owner = std::move(owner)] { release(inject, *held, owner); }, true);
}

}  // namespace hub
