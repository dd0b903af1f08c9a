#include "actions/foreground.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/output.h"
#include "base/text.h"
#include "platform/windows.h"

namespace ferntile::foreground {

namespace {

// Each value has its own lock; the two are never held together.
struct Seen {
  std::mutex current_mu;
  std::optional<std::string> current;
  std::mutex recent_mu;
  std::vector<std::string> recent;
};

Seen& seen() {
  static Seen s;
  return s;
}

}  // namespace

std::optional<std::string> front_app() {
  auto program = platform::front_program();
  if (!program || program->empty()) {
    return std::nullopt;
  }
  return unicode_lower(*program);
}

void poll(kit::Channel& out) {
  // Nothing in front (its window closed, the desktop shown) is news too: the
  // phones would go on naming a program that is gone.
  auto name = front_app();
  Seen& s = seen();
  {
    std::lock_guard lk(s.current_mu);
    if (s.current == name) {
      return;
    }
    s.current = name;
  }
  if (name) {
    std::lock_guard lk(s.recent_mu);
    std::erase(s.recent, *name);
    s.recent.insert(s.recent.begin(), *name);
    if (s.recent.size() > RECENT_MAX) {
      s.recent.resize(RECENT_MAX);
    }
  }
  out.ext_send("mobiles", Json{{"kind", "foreground"}, {"app", name.value_or("")}});
}

void start(kit::Channel& out) {
  std::thread([&out] {
    // A look each second, and at once when the active window changes.
    platform::ActiveWindowWatch watch;
    for (;;) {
      poll(out);
      watch.wait(std::chrono::seconds(1));
    }
  }).detach();
}

std::optional<std::string> current_app() {
  Seen& s = seen();
  std::lock_guard lk(s.current_mu);
  return s.current;
}

std::vector<std::string> recent_apps() {
  Seen& s = seen();
  std::lock_guard lk(s.recent_mu);
  return s.recent;
}

}  // namespace ferntile::foreground
