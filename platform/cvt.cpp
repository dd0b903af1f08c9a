// CVT normal-blanking timings (VESA CVT 1.1), the same numbers `cvt` prints.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/vdisplay.h"

namespace platform {

namespace {

constexpr std::uint32_t CELL = 8;          // horizontal granularity
constexpr std::uint32_t MIN_V_PORCH = 3;   // lines
constexpr std::uint32_t MIN_V_BPORCH = 6;  // lines
constexpr double MIN_VSYNC_BP_US = 550.0;  // vertical sync + back porch
constexpr double HSYNC_PERCENT = 8.0;
constexpr double C_PRIME = 30.0;   // ((C - J) * K / 256) + J
constexpr double M_PRIME = 300.0;  // K / 256 * M
constexpr std::uint64_t CLOCK_STEP_KHZ = 250;
constexpr std::uint32_t MAX_SIDE = 32767;

// Sync width by aspect ratio, as the standard tabulates it.
std::uint32_t vsync_lines(std::uint32_t w, std::uint32_t h) {
  // The remainder test comes first so that the integer division is exact: 1920x1080 fails 4:3
  // (1440) and matches 16:9, giving 5.
  if (h % 3 == 0 && h * 4 / 3 == w) {
    return 4;
  }
  if (h % 9 == 0 && h * 16 / 9 == w) {
    return 5;
  }
  if (h % 10 == 0 && h * 16 / 10 == w) {
    return 6;
  }
  if (h % 4 == 0 && h * 5 / 4 == w) {
    return 7;
  }
  if (h % 9 == 0 && h * 15 / 9 == w) {
    return 7;
  }
  return 10;
}

}  // namespace

double ModeTimings::refresh() const {
  if (htotal == 0 || vtotal == 0) {
    return 0;
  }
  return static_cast<double>(dot_clock_hz) / (static_cast<double>(htotal) * static_cast<double>(vtotal));
}

ModeTimings cvt_timings(std::uint32_t width, std::uint32_t height, double refresh) {
  // The side limits also keep h * 16 in vsync_lines within 32 bits.
  width = std::clamp<std::uint32_t>(width, 1, MAX_SIDE);
  height = std::clamp<std::uint32_t>(height, 1, MAX_SIDE);
  // The negated test also catches NaN. With the cap of 480 a frame lasts over 2083 µs, so
  // hperiod_us stays positive.
  if (!(refresh >= 1.0)) {
    refresh = 1.0;
  }
  refresh = std::min(refresh, 480.0);
  // Rounds up to whole cells: 1366 becomes 1368.
  const std::uint32_t hrnd = (width + CELL - 1) / CELL * CELL;
  const std::uint32_t vsync = vsync_lines(hrnd, height);

  const double hperiod_us = (1000000.0 / refresh - MIN_VSYNC_BP_US) / (height + MIN_V_PORCH);
  // At 1920x1080 and 60 Hz hperiod_us is about 14.88, so the quotient truncates to 36 and gives 37
  // lines; vtotal is then 1080 + 37 + 3 = 1120.
  std::uint32_t vsync_bp = static_cast<std::uint32_t>(MIN_VSYNC_BP_US / hperiod_us) + 1;
  vsync_bp = std::max(vsync_bp, vsync + MIN_V_BPORCH);
  const std::uint32_t vtotal = height + vsync_bp + MIN_V_PORCH;

  const double blank_percent = std::max(20.0, C_PRIME - M_PRIME * hperiod_us / 1000.0);
  auto hblank = static_cast<std::uint32_t>(hrnd * blank_percent / (100.0 - blank_percent));
  // A multiple of 16 keeps hblank / 2 on a cell boundary: 658 becomes 656, so htotal is 2576.
  hblank -= hblank % (2 * CELL);
  hblank = std::max(hblank, 2 * CELL);  // tiny modes still need a sync pulse
  const std::uint32_t htotal = hrnd + hblank;

  auto clock_khz = static_cast<std::uint64_t>(htotal * 1000.0 / hperiod_us);
  // Rounds down, 173101 to 173000; a clock below one step is kept, since rounding would make it
  // zero.
  if (clock_khz >= CLOCK_STEP_KHZ) {
    clock_khz -= clock_khz % CLOCK_STEP_KHZ;
  }
  std::uint64_t clock_hz = std::max<std::uint64_t>(clock_khz * 1000, 1000);
  // The protocol carries the clock in 32 bits: a larger mode runs slower.
  clock_hz = std::min<std::uint64_t>(clock_hz, std::numeric_limits<std::uint32_t>::max());

  auto hsync_width = static_cast<std::uint32_t>(htotal * HSYNC_PERCENT / 100.0);
  hsync_width -= hsync_width % CELL;
  hsync_width = std::max(hsync_width, CELL);
  // Sync ends in the middle of the blanking: 1920 + 328 = 2248, and a 200-pixel pulse starts at
  // 2048.
  const std::uint32_t hsync_end = hrnd + hblank / 2;

  ModeTimings t;
  t.width = width;
  t.hsync_end = hsync_end;
  // The inner min stops the unsigned subtraction from wrapping; the max keeps sync from starting
  // inside the picture.
  t.hsync_start = std::max(hsync_end - std::min(hsync_width, hsync_end), width);
  if (t.hsync_start >= t.hsync_end) {
    t.hsync_end = t.hsync_start + 1;
  }
  t.htotal = std::max(htotal, t.hsync_end);
  t.height = height;
  t.vsync_start = height + MIN_V_PORCH;
  t.vsync_end = t.vsync_start + vsync;
  t.vtotal = vtotal;
  t.dot_clock_hz = clock_hz;
  return t;
}

}  // namespace platform
