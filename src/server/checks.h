#pragma once
// The network check and the permission probes behind /api/netcheck and
// /api/permissions.

#include <optional>
#include <string>
#include <string_view>

#include "rt/json.h"

namespace server::netcheck {

struct NetCheck {
  std::string category = "unknown";
  std::string name;
  std::string firewall = "unknown";
  std::string firewallUdp = "unknown";
  rt::Json to_json() const;
};

// There is no probe of its own here: the state is unknown for every address.
NetCheck check(const std::optional<std::string>& address);

}  // namespace server::netcheck

namespace server::permissions {

struct Permissions {
  bool screen_capture = false;
  bool accessibility = false;
  // Why capture is denied: "wayland" (only Xwayland is reachable),
  // "no-display", "unreadable", "portal-no-cast" (the desktop portal casts
  // nothing); empty while it is granted.
  std::string screen_capture_reason;
  // Why input is denied: "no-xtest", "portal-no-input" (the desktop portal
  // offers no pointer and keyboard); empty while it is granted.
  std::string accessibility_reason;
  // While capture is granted: "portal-no-virtual" where the desktop portal
  // casts existing monitors only (the one the user picks is mirrored).
  std::string screen_capture_limit;
  // {"accessibility": "granted"|"denied", "screenCapture": ...} and, while
  // capture is denied, "screenCaptureReason"; while input is denied,
  // "accessibilityReason"; while capture is limited, "screenCaptureLimit".
  rt::Json to_json() const;
};

namespace macos_impl {
// Blocking; asks the platform layer, shows nothing.
Permissions check();
// Blocking; "screen-capture" or "accessibility" (exactly), anything else is ignored.
void request(std::string_view which);
}  // namespace macos_impl

}  // namespace server::permissions
