/*
 * Plays a display server that can lend a virtual output, joined to the fake monitor list. Claiming
 * only names an output; applying a mode puts it in the list, and releasing takes it out. State and
 * modes are read back from that list, so they show what an apply really did. Where both locks are
 * held, the script's is taken before the monitor list's, and that order must stay to avoid
 * deadlock.
 */
#include "platform/fake/fake_vdisplay.h"

#include <algorithm>

#include "platform/fake/fake.h"

namespace platform::fake {

namespace {

void remove_monitor(std::uint64_t id) {
  auto& m = state();
  std::lock_guard lk(m.mu);
  std::erase_if(m.monitors, [&](const Monitor& x) { return x.id == id; });
}

void place_monitor(std::uint64_t id, const std::string& name, std::uint32_t w, std::uint32_t h) {
  auto& m = state();
  std::lock_guard lk(m.mu);
  // The old entry goes first, so a new mode replaces the monitor and its old width does not push
  // it along. Beside FAKE0 (1920 wide at x 0) the output lands at x 1920, and a second apply
  // leaves it there.
  std::erase_if(m.monitors, [&](const Monitor& x) { return x.id == id; });
  std::int64_t right = 0;
  for (const auto& x : m.monitors) {
    right = std::max<std::int64_t>(right, x.x + static_cast<std::int64_t>(x.width));
  }
  m.monitors.push_back(Monitor{id, name, static_cast<std::int32_t>(right), 0, w, h, false});
}

}  // namespace

VDisplayState& vdisplay() {
  static VDisplayState s;
  return s;
}

void reset_vdisplay() {
  auto& s = vdisplay();
  std::uint64_t id = 0;
  std::uint64_t grown = 0;
  std::uint64_t free = 0;
  {
    std::lock_guard lk(s.mu);
    // The ids are read before the defaults overwrite them, since a test may have changed them and
    // the monitors to remove are listed under the old ones.
    id = s.output_id;
    grown = s.grown_id;
    free = s.free_id;
    s.free_name = "HDMI-1";
    s.free_id = 103;
    s.supported = true;
    s.can_grow = false;
    s.spare_refuses = false;
    s.free_output = false;
    s.free_refuses = false;
    s.grown_name = "QUILLMAR-VD";
    s.grown_id = 102;
    s.stale_removals = 0;
    s.claim_error.clear();
    s.output_name = "DUMMY1";
    s.output_id = 101;
    s.limits = {32767 - 1920, 32767};
    s.apply_errors.clear();
    s.confirm = true;
    s.pointer_reaches = true;
    s.on_apply = nullptr;
    s.release_error.clear();
    s.applies.clear();
    s.releases.clear();
    s.claims = 0;
  }
  remove_monitor(id);
  remove_monitor(grown);
  remove_monitor(free);
}

}  // namespace platform::fake

namespace platform {

bool vdisplay_supported() {
  auto& s = fake::vdisplay();
  std::lock_guard lk(s.mu);
  return s.supported || s.free_output || s.can_grow;
}

// `from` is where the search starts: a spare output, then a free one, then a grown screen, never
// going back. With supported and free_output both set, SpareOutput yields "DUMMY1" and FreeOutput
// yields "HDMI-1", while GrownScreen fails unless can_grow is set.
rt::Result<VirtualOutput> vdisplay_claim(VirtualKind from) {
  auto& s = fake::vdisplay();
  std::lock_guard lk(s.mu);
  ++s.claims;
  if (!s.claim_error.empty()) {
    return rt::Error(s.claim_error);
  }
  if (from == VirtualKind::SpareOutput && s.supported) {
    return VirtualOutput{s.output_id, s.output_name, VirtualKind::SpareOutput};
  }
  if (from != VirtualKind::GrownScreen && s.free_output) {
    return VirtualOutput{s.free_id, s.free_name, VirtualKind::FreeOutput};
  }
  if (s.can_grow) {
    return VirtualOutput{s.grown_id, s.grown_name, VirtualKind::GrownScreen};
  }
  return rt::Error("no spare output");
}

rt::Result<void> vdisplay_remove_stale() {
  auto& s = fake::vdisplay();
  std::lock_guard lk(s.mu);
  ++s.stale_removals;
  return {};
}

rt::Result<VirtualOutputLimits> vdisplay_limits(const VirtualOutput&) {
  auto& s = fake::vdisplay();
  std::lock_guard lk(s.mu);
  return s.limits;
}

rt::Result<void> vdisplay_apply(const VirtualOutput& out, std::uint32_t width, std::uint32_t height, double refresh) {
  auto& s = fake::vdisplay();
  const fake::ApplyCall call{out.name, width, height, refresh};
  std::function<void(const fake::ApplyCall&)> hook;
  {
    std::lock_guard lk(s.mu);
    hook = s.on_apply;
  }
  // Runs without the lock, so the hook may change the script, and the checks below already see its
  // changes.
  if (hook) {
    hook(call);
  }
  std::lock_guard lk(s.mu);
  // Recorded before the checks, so refused attempts show up too.
  s.applies.push_back(call);
  if (width > s.limits.max_width || height > s.limits.max_height) {
    return rt::errorf("{}x{} does not fit", width, height);
  }
  if ((s.spare_refuses && out.kind == VirtualKind::SpareOutput) ||
      (s.free_refuses && out.kind == VirtualKind::FreeOutput)) {
    return rt::errorf("{} refuses the mode", out.name);
  }
  // Each apply that gets this far uses up one entry, and an empty one means success: {"", "busy"}
  // lets the first through, fails the second with "busy" and lets the third through.
  if (!s.apply_errors.empty()) {
    std::string e = std::move(s.apply_errors.front());
    s.apply_errors.pop_front();
    if (!e.empty()) {
      return rt::Error(e);
    }
  }
  // Without confirm the call still succeeds but the monitor list stays as it was, which lets a
  // test play a mode that never shows up.
  if (s.confirm) {
    fake::place_monitor(out.id, out.name, width, height);
  }
  return {};
}

rt::Result<void> vdisplay_release(const VirtualOutput& out) {
  auto& s = fake::vdisplay();
  std::lock_guard lk(s.mu);
  s.releases.push_back(out.name);
  // A failed release is recorded as well, and its monitor stays listed.
  if (!s.release_error.empty()) {
    return rt::Error(s.release_error);
  }
  fake::remove_monitor(out.id);
  return {};
}

rt::Result<bool> vdisplay_pointer_reaches(const VirtualOutput&) {
  auto& s = fake::vdisplay();
  std::lock_guard lk(s.mu);
  return s.pointer_reaches;
}

// Goes through monitors(), so a scripted monitors_error fails this too. An output that is not
// listed is no error: it gives a default OutputState. The rate is reported as 60 whatever refresh
// was applied.
rt::Result<OutputState> vdisplay_state(const VirtualOutput& out) {
  auto list = monitors();
  OutputState st;
  if (!list) {
    return std::move(list).error();
  }
  for (const auto& m : *list) {
    if (m.id == out.id) {
      st = {true, true, false, m.x, m.y, m.width, m.height, OutputMode{m.width, m.height, 60}};
    }
  }
  return st;
}

rt::Result<std::vector<OutputMode>> vdisplay_modes(const VirtualOutput& out) {
  auto st = vdisplay_state(out);
  if (!st) {
    return std::move(st).error();
  }
  if (!st->mode) {
    return std::vector<OutputMode>{};
  }
  return std::vector<OutputMode>{*st->mode};
}

}  // namespace platform
