#pragma once
// The "/ws" vocabulary of the phone page and the desktop page, declared once:
// one struct per message "type", each with its reading and its writing, as the
// extension channel's are (ext/protocol). A reader takes what the hub has
// always taken: a member that is missing or of another kind leaves its
// default. `PAGE_TO_HUB` and `HUB_TO_PAGE` name every type each way with the
// pages that send or get it; the pages' own lists are held to them by a test.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/json.h"

namespace hub::protocol {

using rt::Json;

// ---- Page to hub ----------------------------------------------------------------

// The desktop page (this computer's own window) asks to be the host.
struct RegisterHost {
  static constexpr std::string_view TYPE = "register-host";
  static RegisterHost read(const Json& msg);
  Json write() const;
};

// A phone asks for its id.
struct RegisterMobile {
  static constexpr std::string_view TYPE = "register-mobile";
  static RegisterMobile read(const Json& msg);
  Json write() const;
};

// The phone's screen in pixels and its refresh rate (0: not told). Sides are
// truncated toward zero and saturate at the limits of 32 bits.
struct DeviceInfo {
  static constexpr std::string_view TYPE = "device-info";
  std::int32_t screen_w = 0;
  std::int32_t screen_h = 0;
  double refresh_hz = 0.0;
  static DeviceInfo read(const Json& msg);
  Json write() const;
};

// One touch or pen sample, on "/ws" or the WebRTC data channel.
struct Pointer {
  static constexpr std::string_view TYPE = "pointer";
  std::optional<std::string> phase;  // "down", "move" or "up"
  double x = 0.0;                    // 0 to 1 across the shown display
  double y = 0.0;
  std::optional<double> pressure;
  std::int32_t tilt_x = 0;  // degrees
  std::int32_t tilt_y = 0;
  std::optional<std::string> pointer_type;  // "pen" for a pen
  static Pointer read(const Json& msg);
  Json write() const;
};

// A complete offer, every candidate in it.
struct WebrtcOffer {
  static constexpr std::string_view TYPE = "webrtc-offer";
  std::optional<std::string> sdp;
  static WebrtcOffer read(const Json& msg);
  Json write() const;
};

// ---- Both ways --------------------------------------------------------------------

// An extension page's message: from a page to the extension `ext` (forwarded
// whole), or from the extension to the pages (its payload's fields).
struct Ext {
  static constexpr std::string_view TYPE = "ext";
  std::optional<std::string> ext;
  Json fields = Json::object();  // every member but "type" and "ext"
  static Ext read(const Json& msg);
  Json write() const&;
  Json write() &&;  // moves the fields, which may be large
};

// ---- Hub to page --------------------------------------------------------------------

struct YourId {
  static constexpr std::string_view TYPE = "your-id";
  std::string id;
  static YourId read(const Json& msg);
  Json write() const;
};

// What the phones show: an extension's panel, or (none) the computer's screen.
struct PanelView {
  static constexpr std::string_view TYPE = "panel-view";
  std::optional<std::string> ext;
  static PanelView read(const Json& msg);
  Json write() const;
};

struct MobileJoined {
  static constexpr std::string_view TYPE = "mobile-joined";
  std::string id;
  static MobileJoined read(const Json& msg);
  Json write() const;
};

struct MobileLeft {
  static constexpr std::string_view TYPE = "mobile-left";
  std::string id;
  static MobileLeft read(const Json& msg);
  Json write() const;
};

// The virtual display's status, for the desktop page.
struct VdStatus {
  static constexpr std::string_view TYPE = "vd-status";
  bool created = false;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t fps = 0;
  std::string method;
  std::string output;
  static VdStatus read(const Json& msg);
  Json write() const;
};

// Why the phone's display could not be made; while set-up is not ready also
// whether it is still preparing and, after it failed, the failure's title.
struct VdError {
  static constexpr std::string_view TYPE = "vd-error";
  std::string error;
  std::optional<bool> preparing;
  std::optional<std::string> failed;
  static VdError read(const Json& msg);
  Json write() const;
};

// A stream to open: MJPEG at `url`, or H.264 over WebRTC when `webrtc`;
// `mirror` says why the picture is an existing monitor rather than a display
// sized to the phone ("no-virtual": none can be made here), absent otherwise.
struct StreamReady {
  static constexpr std::string_view TYPE = "stream-ready";
  bool rotated = false;
  std::string url = "/stream";
  bool webrtc = false;
  std::optional<std::string> mirror;
  static StreamReady read(const Json& msg);
  Json write() const;
};

// The stream ended and stays away until the next "stream-ready": stopped on
// the computer, or its display went away (the hub watches for its return), or
// the program is quitting (the connection closes next).
struct StreamStopped {
  static constexpr std::string_view TYPE = "stream-stopped";
  static constexpr std::string_view STOPPED = "stopped";
  static constexpr std::string_view DISPLAY_LOST = "display-lost";
  static constexpr std::string_view QUIT = "quit";
  std::string reason = std::string(STOPPED);
  static StreamStopped read(const Json& msg);
  Json write() const;
};

// Touch and pen cannot reach the shown display, and why: "no-panning" (the
// display server keeps the pointer off a grown screen), "no-input" (the
// desktop takes no injected input: no XTEST, a desktop portal without a
// pointer and keyboard). Sent after "stream-ready" and after "vd-status"
// while that is so; the next "vd-status" without it ends it on the desktop page.
struct PointerReach {
  static constexpr std::string_view TYPE = "pointer-reach";
  bool reaches = true;
  std::string reason = "no-panning";
  static PointerReach read(const Json& msg);
  Json write() const;
};

struct WebrtcAnswer {
  static constexpr std::string_view TYPE = "webrtc-answer";
  std::string sdp;
  static WebrtcAnswer read(const Json& msg);
  Json write() const;
};

struct WebrtcError {
  static constexpr std::string_view TYPE = "webrtc-error";
  std::string error;
  static WebrtcError read(const Json& msg);
  Json write() const;
};

// Where the pointer is on the shown display (0 to 1); none while it is off it.
struct Cursor {
  static constexpr std::string_view TYPE = "cursor";
  bool visible = false;
  double x = 0.0;  // written only when visible
  double y = 0.0;
  static Cursor read(const Json& msg);
  Json write() const;
};

// The pointer's picture as a PNG data address (none: no picture) and the
// display size it is drawn against.
struct CursorShape {
  static constexpr std::string_view TYPE = "cursor-shape";
  std::optional<std::string> png;
  std::uint32_t vd_w = 0;
  std::uint32_t vd_h = 0;
  std::uint32_t w = 0;  // written only with a picture
  std::uint32_t h = 0;
  std::uint32_t hot_x = 0;
  std::uint32_t hot_y = 0;
  static CursorShape read(const Json& msg);
  Json write() const;
};

// How long the captured screen has been still.
struct ScreenActivity {
  static constexpr std::string_view TYPE = "screen-activity";
  std::uint64_t idle_ms = 0;
  static ScreenActivity read(const Json& msg);
  Json write() const;
};

// An extension opens or closes its panel on the phones.
struct ExtPanel {
  static constexpr std::string_view TYPE = "ext-panel";
  std::string ext;
  bool open = true;
  static ExtPanel read(const Json& msg);
  Json write() const;
};

// The extensions changed (one was switched, imported, or ended); `reload`
// names those whose pages must load again.
struct ExtChanged {
  static constexpr std::string_view TYPE = "ext-changed";
  std::optional<std::vector<std::string>> reload;
  static ExtChanged read(const Json& msg);
  Json write() const;
};

// ---- The lists ----------------------------------------------------------------------

// Which pages send a type, or get it.
enum class Pages { Phone, Desktop, Both };

struct TypeName {
  std::string_view type;
  Pages pages;
};

inline constexpr std::array<TypeName, 6> PAGE_TO_HUB{{
    {RegisterHost::TYPE, Pages::Desktop},
    {RegisterMobile::TYPE, Pages::Phone},
    {DeviceInfo::TYPE, Pages::Phone},
    {Pointer::TYPE, Pages::Phone},
    {WebrtcOffer::TYPE, Pages::Phone},
    {Ext::TYPE, Pages::Both},
}};

inline constexpr std::array<TypeName, 17> HUB_TO_PAGE{{
    {YourId::TYPE, Pages::Phone},
    {PanelView::TYPE, Pages::Phone},
    {MobileJoined::TYPE, Pages::Desktop},
    {MobileLeft::TYPE, Pages::Desktop},
    {VdStatus::TYPE, Pages::Desktop},
    {VdError::TYPE, Pages::Phone},
    {StreamReady::TYPE, Pages::Phone},
    {StreamStopped::TYPE, Pages::Phone},
    {PointerReach::TYPE, Pages::Both},
    {WebrtcAnswer::TYPE, Pages::Phone},
    {WebrtcError::TYPE, Pages::Phone},
    {Cursor::TYPE, Pages::Phone},
    {CursorShape::TYPE, Pages::Phone},
    {ScreenActivity::TYPE, Pages::Phone},
    {ExtPanel::TYPE, Pages::Phone},
    {Ext::TYPE, Pages::Both},
    {ExtChanged::TYPE, Pages::Both},
}};

// Whether `pages` includes the phone page (or the desktop page).
constexpr bool for_phone(Pages pages) { return pages != Pages::Desktop; }
constexpr bool for_desktop(Pages pages) { return pages != Pages::Phone; }

}  // namespace hub::protocol
