#pragma once
// A headless GNOME session run by the test itself (scripts/gnome-session): a
// private session bus, PipeWire and the compositor with one monitor of the
// given size. While the fixture lives, this process's DBUS_SESSION_BUS_ADDRESS,
// XDG_RUNTIME_DIR and WAYLAND_DISPLAY name it (DISPLAY is unset), so the
// real platform layer chooses the GNOME-Wayland backend. Start it before the
// first platform call: the choice is made once.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace testsupport {

class GnomeSession {
 public:
  // Waits until the compositor's services answer (up to 40 s). Throws
  // std::runtime_error when it cannot start: tests fail, never skip.
  static GnomeSession start(std::uint32_t width = 1280, std::uint32_t height = 720);

  GnomeSession(GnomeSession&& o) noexcept;
  GnomeSession& operator=(GnomeSession&&) = delete;
  ~GnomeSession();

  const std::string& var(const std::string& name) const { return vars_.at(name); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  GnomeSession() = default;
  pid_t pid_ = -1;
  std::filesystem::path dir_;
  std::map<std::string, std::string> vars_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace testsupport
