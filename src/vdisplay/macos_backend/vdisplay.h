#pragma once
// The display the application captures: a virtual display sized to the phone
// (a spare RandR output given a mode of that size, or the screen grown by that
// much with a monitor of ours over the new part, platform/vdisplay.h) or,
// when none can be made, an existing monitor that is mirrored. One instance
// per process, behind `SharedVDisplay`'s mutex; every operation blocks, so
// callers hold the lock on a blocking thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/vdisplay.h"
#include "rt/error.h"
#include "rt/json.h"

namespace vdisplay::macos_backend {

struct VDisplayStatus {
  bool created = false;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t fps = 0;
  std::string method;
  std::string output;
  // Whether touch and pen can reach the display, and why not
  // (POINTER_NO_PANNING, POINTER_NO_INPUT); not part of the JSON status.
  bool pointer_reaches = true;
  std::string pointer_block;
  // Why the display is a mirror the user did not ask for (MIRROR_NO_VIRTUAL);
  // empty otherwise. Not part of the JSON status.
  std::string mirror_reason;
  rt::Json to_json() const;
};

// Why touch and pen cannot reach the display: X keeps the pointer off a grown
// screen (no panning); the desktop takes no injected input (no XTEST, a
// desktop portal without a pointer and keyboard).
inline constexpr const char* POINTER_NO_PANNING = "no-panning";
inline constexpr const char* POINTER_NO_INPUT = "no-input";
// The display is a mirror because no virtual display can be made here.
inline constexpr const char* MIRROR_NO_VIRTUAL = "no-virtual";

namespace virtual_display {
struct VirtualDisplay;  // an output the application added a mode to
}

// `method` of a virtual display by the way it was made (platform/vdisplay.h):
// a spare output keeps the name the status has always had.
inline constexpr const char* SPARE_OUTPUT_METHOD = "CGVirtualDisplay";
inline constexpr const char* FREE_OUTPUT_METHOD = "free-output";
inline constexpr const char* GROWN_SCREEN_METHOD = "grown-screen";
const char* method_name(platform::VirtualKind kind);

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PixelSize&) const = default;
};

// w x h where it fits within max_w x max_h; else both sides shrunk by one
// factor, so the shape stays, and rounded down to even numbers (at least 2,
// within the limit).
PixelSize shrink_to_fit(std::uint32_t w, std::uint32_t h, std::uint32_t max_w, std::uint32_t max_h);

struct VDisplay {
  std::string method;  // "CGVirtualDisplay" (a spare output), "free-output", "grown-screen", "mirror" or empty
  std::string output;
  std::size_t display_index = 0;
  std::unique_ptr<virtual_display::VirtualDisplay> virtual_display;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t fps = 0;
  bool created = false;
  // Whether touch and pen reach the display (checked each time it is made or
  // resized), and why not.
  bool pointer_reaches = true;
  std::string pointer_block;
  std::string mirror_reason;

  VDisplay(std::int32_t w, std::int32_t h, std::uint32_t f);
  ~VDisplay();
  VDisplay(VDisplay&&) noexcept;
  VDisplay& operator=(VDisplay&&) noexcept;

  rt::Result<void> create(std::int32_t w, std::int32_t h, std::uint32_t f);
  rt::Result<void> apply_resolution(std::int32_t w, std::int32_t h, std::uint32_t f);
  rt::Result<void> select_monitor(std::uint32_t f);
  std::size_t find_display_index() const;
  std::optional<std::size_t> current_display_index() const;
  VDisplayStatus status() const;
  // Installs a virtual display whose mode was confirmed (the end of `create`).
  void create_virtual(std::unique_ptr<virtual_display::VirtualDisplay> vd, std::uint32_t f);
  // Checks whether touch and pen reach the display (the pointer can enter a
  // virtual display, and the desktop takes injected input at all), saying
  // once (per change) when they cannot.
  void check_pointer_reach();
  // Drops the virtual display and returns to "not created" (index, size, rate
  // and the fit limit stay): the destroy route and both shutdown paths.
  void release();
};

// For the set-up, before `create` and without the lock: where `create` will
// mirror without trying a virtual display (the user asked for mirroring, or
// none can be made here) and the user picks the monitor to mirror (the
// desktop portal), asks for that pick, calling `asking` first; blocks until
// the user answered. At once elsewhere.
rt::Result<void> pick_mirrored_monitor(const std::function<void()>& asking);

// The one process-wide instance and its lock.
struct SharedVDisplay {
  std::mutex mu;
  VDisplay vd;
  SharedVDisplay(std::int32_t w, std::int32_t h, std::uint32_t f) : vd(w, h, f) {}
};
using VDisplayHandle = std::shared_ptr<SharedVDisplay>;

// Bodies of the "vdisplay-diag" and "vdisplay-probe" sub-modes.
void diag_dump();
void probe();

}  // namespace vdisplay::macos_backend
