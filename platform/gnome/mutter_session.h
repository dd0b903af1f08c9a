#pragma once
// A remote-desktop session of the compositor with its screen-cast session:
// the streams it records (a virtual monitor, or existing monitors by their
// connector) and the input it injects. A session ends when the object goes,
// and also when this process leaves the bus.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rt/error.h"

namespace platform::gnome {

struct StreamRequest {
  bool is_virtual = false;
  std::string connector;  // for a monitor stream
};

struct CastStream {
  std::string path;        // the stream's object path: absolute motion names it
  std::uint32_t node = 0;  // its PipeWire node
  std::string connector;   // empty for the virtual one
  int pipewire_fd = -1;    // a portal's PipeWire remote; -1: the default one
  // What a portal says of the stream, where it says it: its size in pixels
  // (0 when not said) and its place on the desktop.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::pair<std::int32_t, std::int32_t>> position;
};

// Pointer buttons as evdev codes.
inline constexpr int BTN_LEFT_CODE = 0x110;

class RemoteSession {
 public:
  virtual ~RemoteSession() = default;
  virtual const std::vector<CastStream>& streams() const = 0;
  virtual rt::Result<void> pointer_absolute(const CastStream& s, double x, double y) = 0;
  virtual rt::Result<void> pointer_relative(double dx, double dy) = 0;
  virtual rt::Result<void> button(int evdev_button, bool down) = 0;
  // axis 0 vertical, 1 horizontal; steps > 0 down or right.
  virtual rt::Result<void> axis_discrete(unsigned axis, int steps) = 0;
  virtual rt::Result<void> keycode(std::uint32_t evdev_code, bool down) = 0;
  virtual rt::Result<void> keysym(std::uint32_t sym, bool down) = 0;
  // What the log says of it ("mutter", "portal").
  virtual const char* kind() const = 0;
};

// Through org.gnome.Mutter.RemoteDesktop and org.gnome.Mutter.ScreenCast:
// created, recorded, started, and returned once every stream named its node.
rt::Result<std::unique_ptr<RemoteSession>> open_mutter_session(const std::vector<StreamRequest>& streams);

// Whether both of the compositor's interfaces are on the session bus.
bool mutter_present();

}  // namespace platform::gnome
