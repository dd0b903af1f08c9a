#pragma once
// Sessions through the desktop portal (org.freedesktop.portal.ScreenCast and
// RemoteDesktop), for where the compositor's own interfaces are missing or
// refuse. A portal is asked only for what it says it offers: a virtual source
// only where its AvailableSourceTypes has one (GNOME's does; KDE's offers
// monitors and windows), input only where its AvailableDeviceTypes has a
// pointer and a keyboard. The user answers the consent dialog once; the
// restore tokens kept in the configuration folder (0600) open the next
// sessions without asking.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gnome/mutter_session.h"
#include "rt/error.h"

namespace platform::gnome {

// ScreenCast source types and RemoteDesktop device types, as the portal
// numbers them.
inline constexpr std::uint32_t SOURCE_MONITOR = 1;
inline constexpr std::uint32_t SOURCE_WINDOW = 2;
inline constexpr std::uint32_t SOURCE_VIRTUAL = 4;
inline constexpr std::uint32_t DEVICE_KEYBOARD = 1;
inline constexpr std::uint32_t DEVICE_POINTER = 2;
inline constexpr std::uint32_t DEVICE_TOUCHSCREEN = 4;

// What the portal on the session bus offers, read once for the process (the
// properties are constant).
struct PortalOffer {
  bool present = false;             // org.freedesktop.portal.Desktop answers with a ScreenCast or RemoteDesktop
  std::uint32_t source_types = 0;   // ScreenCast.AvailableSourceTypes
  std::uint32_t device_types = 0;   // RemoteDesktop.AvailableDeviceTypes
  std::uint32_t screencast_version = 0;
  std::uint32_t remote_desktop_version = 0;

  bool virtual_source() const { return (source_types & SOURCE_VIRTUAL) != 0; }
  bool monitor_source() const { return (source_types & SOURCE_MONITOR) != 0; }
  bool input() const {
    return (device_types & (DEVICE_KEYBOARD | DEVICE_POINTER)) == (DEVICE_KEYBOARD | DEVICE_POINTER);
  }
  // For the log: "screen casts of monitors and windows (AvailableSourceTypes 3), no virtual source;
  // input: none (AvailableDeviceTypes 0)".
  std::string describe() const;
};

const PortalOffer& portal_offer();
bool portal_present();

// What a portal session is for: pictures (a ScreenCast session), input (a
// RemoteDesktop session without sources) or both (a RemoteDesktop session
// with sources).
enum class PortalUse { Pictures, Input, PicturesAndInput };

rt::Result<std::unique_ptr<RemoteSession>> open_portal_session(const std::vector<StreamRequest>& streams,
                                                               PortalUse use);

// The compositor's interfaces where they answer, else the portal for what it
// offers; why the portal was used goes to the backend's log.
rt::Result<std::unique_ptr<RemoteSession>> open_remote_session(const std::vector<StreamRequest>& streams);

// Where the restore tokens are kept in the configuration folder:
// Quillmar/portal-restore-token (a remote-desktop session) and
// Quillmar/portal-screencast-token (a screen cast alone).
std::optional<std::filesystem::path> restore_token_path();
std::optional<std::filesystem::path> screencast_token_path();

}  // namespace platform::gnome
