/*
 * Answers the monitor, cast and dialog calls from one script guarded by a mutex, with no desktop
 * behind it. The platform functions read their answers from the shared state under its lock and
 * record dialogs there in the order they were asked. The state lives as long as the process, so
 * what one test sets stays until reset().
 */
#include "platform/fake/fake.h"
#include "platform/window.h"

namespace platform::fake {

namespace {
std::vector<Monitor> default_monitors() { return {Monitor{1, "FAKE0", 0, 0, 1920, 1080, true}}; }
}  // namespace

State& state() {
  static State s{.mu = {},
                 .monitors = default_monitors(),
                 .monitors_error = {},
                 .cast_grants = 0,
                 .cast_asks = false,
                 .cast_error = {},
                 .dialogs = {},
                 .answer_yes = false};
  return s;
}

void reset() {
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.monitors = default_monitors();
  s.monitors_error.clear();
  s.cast_grants = 0;
  s.cast_asks = false;
  s.cast_error.clear();
  s.dialogs.clear();
  s.answer_yes = false;
}

}  // namespace platform::fake

namespace platform {

rt::Result<std::vector<Monitor>> monitors() {
  auto& s = fake::state();
  std::lock_guard lk(s.mu);
  if (!s.monitors_error.empty()) {
    return rt::Error(s.monitors_error);
  }
  return s.monitors;
}

// The script is copied under the lock and `asking` runs after its release, because the mutex is
// not recursive and the callback may itself call monitors(). With cast_asks and cast_error both
// set, `asking` runs first and the call then fails.
rt::Result<void> grant_monitor_cast(const std::function<void()>& asking) {
  bool asks = false;
  std::string error;
  {
    auto& s = fake::state();
    std::lock_guard lk(s.mu);
    ++s.cast_grants;
    asks = s.cast_asks;
    error = s.cast_error;
  }
  if (asks && asking) {
    asking();
  }
  if (!error.empty()) {
    return rt::Error(error);
  }
  return {};
}

bool start_gtk() { return false; }

rt::Result<const WindowModule*> window_module() { return rt::Error("no window module in the fake platform"); }

void show_message(const std::string& title, const std::string& message, DialogLevel level) {
  auto& s = fake::state();
  std::lock_guard lk(s.mu);
  s.dialogs.push_back({title, message, level, false});
}

bool ask_yes_no(const std::string& title, const std::string& question, DialogLevel level) {
  auto& s = fake::state();
  std::lock_guard lk(s.mu);
  s.dialogs.push_back({title, question, level, true});
  return s.answer_yes;
}

}  // namespace platform
