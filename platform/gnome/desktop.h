#pragma once
// What the GNOME-Wayland backend keeps for the process: the remote-desktop
// session that injects input and records the existing monitors, and the
// virtual monitor with its own session (the compositor makes a virtual
// monitor per stream and sizes it by the stream's negotiated size, so a new
// size is a new stream). Everything is made when first needed and guarded
// by one mutex; the compositor ends all of it when this process leaves the bus.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/display.h"
#include "platform/gnome/display_config.h"
#include "platform/gnome/mutter_session.h"
#include "platform/gnome/picture_stream.h"
#include "rt/error.h"

namespace platform::gnome {

// The id platform::monitors() gives the virtual monitor, whatever connector
// the compositor gave it.
inline constexpr std::uint64_t VIRTUAL_ID = 0x5157'4A52'0000'0001ULL;
// The id of the monitor the user picked in the portal's dialog, where nothing
// else lists monitors.
inline constexpr std::uint64_t CAST_MONITOR_ID = 0x5157'4A52'0000'0002ULL;

struct VirtualMonitor {
  std::unique_ptr<RemoteSession> session;
  std::shared_ptr<PictureStream> pictures;
  std::string connector;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double refresh = 0;
};

// Where a point of the desktop is: the stream of the monitor under it and the
// point in that monitor's own pixels.
struct InputTarget {
  RemoteSession* session = nullptr;
  const CastStream* stream = nullptr;
  double x = 0;
  double y = 0;
};

// A monitor cast through the portal where the compositor lists none to us
// (KDE, wlroots): the one the user picked, its pictures and where it is.
struct CastMonitor {
  std::unique_ptr<RemoteSession> session;
  std::shared_ptr<PictureStream> pictures;
  ConfiguredMonitor monitor;
};

// Opens a session: the compositor's own interfaces, else the portal.
using SessionOpener = rt::Result<std::unique_ptr<RemoteSession>> (*)(const std::vector<StreamRequest>&);

class Desktop {
 public:
  static Desktop& get();

  std::mutex& mutex() { return mu_; }

  // With mutex() held.
  rt::Result<std::vector<Monitor>> monitors();
  rt::Result<void> make_virtual(std::uint32_t width, std::uint32_t height, double refresh);
  void drop_virtual();
  const std::optional<VirtualMonitor>& virtual_monitor() const { return virtual_; }
  // The session for input that names no monitor (keys, buttons, relative moves).
  rt::Result<RemoteSession*> input_session();
  rt::Result<InputTarget> target_at(double x, double y);
  // The pictures of a monitor by its id (virtual or existing), opened when
  // first asked for.
  rt::Result<std::shared_ptr<PictureStream>> pictures_of(std::uint64_t id);

  // Without mutex() held: where only the portal shows the desktop, asks it
  // for a cast of the monitor the user picks (and for input where it offers
  // that), calling `asking` first; at once where that is granted already or
  // not needed.
  rt::Result<void> grant_cast(const std::function<void()>& asking);

  // The last absolute position injected, the only pointer position a
  // Wayland client may know.
  std::optional<std::pair<std::int32_t, std::int32_t>> last_pointer;

 private:
  // The compositor's monitors, or only ours where nothing lists them.
  rt::Result<std::vector<ConfiguredMonitor>> config();
  rt::Result<void> ensure_desktop_session(const std::vector<ConfiguredMonitor>& config);
  rt::Result<std::unique_ptr<RemoteSession>> open_session(const std::vector<StreamRequest>& streams);

  std::mutex mu_;
  std::unique_ptr<RemoteSession> session_;  // records every existing monitor
  std::vector<std::string> session_connectors_;
  std::vector<std::pair<std::string, std::shared_ptr<PictureStream>>> mirrors_;
  std::optional<VirtualMonitor> virtual_;
  std::optional<CastMonitor> cast_;
};

}  // namespace platform::gnome
