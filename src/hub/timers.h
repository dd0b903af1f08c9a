#pragma once
// The hub's three long-lived tasks: the cursor report (every 4 ms), the
// display watch (every 500 ms) and the screen-activity report (every 5 s).
// Each holds only a weak reference and ends at the first tick at which the
// hub is gone. They send to phones only, never to the desktop page; the
// cursor and activity reports wait while there is none, and the cursor
// report ticks every 100 ms instead while the pointer stays.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "hub/hub.h"
#include "input/input.h"
#include "platform/cursor.h"
#include "rt/json.h"
#include "rt/retry.h"
#include "rt/runtime.h"

namespace hub {

inline constexpr auto CURSOR_PERIOD = std::chrono::milliseconds(4);
inline constexpr auto DISPLAY_WATCH_PERIOD = std::chrono::milliseconds(500);
inline constexpr auto SCREEN_ACTIVITY_PERIOD = std::chrono::seconds(5);

// {"png": data URL or null, "type": "cursor-shape", "vdW", "vdH"} and, with a
// picture, "w", "h", "hotX", "hotY".
rt::Json cursor_shape_message(const std::optional<platform::CursorImage>& png, const input::ScreenRect& rect);

// The cursor report's state across ticks; `tick` is one tick of it, true
// when it sent something (or found its reading stale).
class CursorReport {
 public:
  using Clock = std::chrono::steady_clock;
  rt::Task<bool> tick(Hub& hub, Clock::time_point now);

 private:
  enum class Shown { None, Hidden, Visible };
  void reset();

  std::optional<std::uint64_t> seen_count_;
  std::optional<input::ScreenRect> rect_;
  Clock::time_point rect_read_{};
  Shown shown_ = Shown::None;
  std::int32_t px_ = 0;
  std::int32_t py_ = 0;
  bool shape_sent_ = false;
  // The shape lookup's answer once asked (none: no picture), with the
  // server's change count and the time it was read.
  std::optional<std::optional<platform::CursorImage>> shape_cache_;
  std::uint64_t shape_changes_ = 0;
  Clock::time_point shape_read_{};
};

// Whether the display server answered at the last looks of the display watch.
struct ServerWatch {
  int misses = 0;
  // Bringing the stream back failed: when to try again, and what to log.
  rt::Retry found{std::chrono::seconds(1), std::chrono::seconds(30)};
};
// Misses in a row after which the display counts as lost (a second).
inline constexpr int SERVER_MISSES_LOST = 2;
// One look at the display server: after SERVER_MISSES_LOST misses in a row
// the display is lost, and the first answer after that finds it again. True
// while it answers; false, and not a miss, while the set-up still prepares.
rt::Task<bool> watch_server_tick(Hub& hub, ServerWatch& watch);

// One tick of the display watch and of the screen-activity report.
rt::Task<void> watch_display_tick(Hub& hub);
rt::Task<void> screen_activity_tick(Hub& hub);
// Whole milliseconds from `since` to `now`; 0 when `since` lies ahead.
std::uint64_t idle_ms(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::time_point now);

rt::Task<void> report_cursor(std::weak_ptr<Hub> hub);
rt::Task<void> watch_display(std::weak_ptr<Hub> hub);
rt::Task<void> report_screen_activity(std::weak_ptr<Hub> hub);

// Spawns the three tasks on the hub's executor.
void spawn_timers(const std::shared_ptr<Hub>& hub);

}  // namespace hub
