#pragma once
// A headless GNOME session run by the test itself (scripts/gnome-session): a
// private session bus, PipeWire and the compositor with one monitor of the
// given size. While the fixture lives, this process's DBUS_SESSION_BUS_ADDRESS,
// XDG_RUNTIME_DIR and WAYLAND_DISPLAY name it (DISPLAY is unset), so the
// real platform layer chooses the GNOME-Wayland backend. Start it before the
// first platform call: the choice is made once.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "support/bed_script.h"
#include "support/process.h"

namespace testsupport {

class GnomeSession {
 public:
  // Waits until the compositor's services answer (up to 40 s). Throws
  // std::runtime_error when it cannot start: tests fail, never skip.
  static GnomeSession start(std::uint32_t width = 1280, std::uint32_t height = 720);

  GnomeSession(GnomeSession&& o) noexcept = default;
  GnomeSession& operator=(GnomeSession&&) = delete;
  ~GnomeSession() = default;  // the bus, PipeWire and the compositor end, then the environment is as it was

  const std::string& var(const std::string& name) const { return vars_.at(name); }
  const std::filesystem::path& dir() const { return bed_.dir(); }

 private:
  GnomeSession(BedScript bed, std::map<std::string, std::string> vars);
  std::map<std::string, std::string> vars_;
  ScopedEnv env_;
  BedScript bed_;
};

// A headless KDE Plasma session run by the test itself (scripts/kwin-session):
// a private session bus, PipeWire, KWin with one output of the given size and
// the desktop portal with KDE's back-end. While the fixture lives, this
// process's DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, WAYLAND_DISPLAY and
// XDG_CURRENT_DESKTOP name it (DISPLAY is unset), as GnomeSession's do.
class KwinSession {
 public:
  // Waits until the portal answers (up to 40 s); throws when it cannot start.
  static KwinSession start(std::uint32_t width = 1280, std::uint32_t height = 720);

  KwinSession(KwinSession&& o) noexcept = default;
  KwinSession& operator=(KwinSession&&) = delete;
  ~KwinSession() = default;

  const std::string& var(const std::string& name) const { return vars_.at(name); }
  const std::filesystem::path& dir() const { return bed_.dir(); }

 private:
  KwinSession(BedScript bed, std::map<std::string, std::string> vars);
  std::map<std::string, std::string> vars_;
  ScopedEnv env_;
  BedScript bed_;
};

// A Wayland GTK window of one colour (RRGGBB), fullscreen on the monitor at
// (x, y) of width × height, that prints what reaches it, one event a line
// (tests/support/gnome_client.py): "ready" once shown, then "motion X Y",
// "press N X Y", "release N X Y", "scroll up|down|left|right", "key NAME CODEPOINT",
// and with `key_releases` "keyup NAME".
std::unique_ptr<Proc> gnome_client(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                   const std::string& colour, bool key_releases = false);

}  // namespace testsupport
