/*
 * Names the backends and sends notes to the stored log function, or to standard error without one.
 */
#include "platform/backend.h"

#include <atomic>
#include <cstdio>

namespace platform {

std::string_view backend_name(Backend b) {
  switch (b) {
    case Backend::X11: return "x11";
    case Backend::GnomeWayland: return "gnome-wayland";
  }
  return "x11";
}

}  // namespace platform

namespace platform {

namespace {
std::atomic<BackendLog> g_log{nullptr};
}  // namespace

void set_backend_log(BackendLog log) { g_log.store(log); }

void backend_note(std::string_view line) {
  // A single load serves test and call, so a concurrent set_backend_log cannot null it between.
  if (auto log = g_log.load()) {
    log(line);
    return;
  }
  std::fprintf(stderr, "%.*s\n", int(line.size()), line.data());
}

}  // namespace platform
