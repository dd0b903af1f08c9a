/*
 * Turns a frame rate and an optional kbit/s text into encoder settings; text that is not UTF-8 or
 * not a number counts as unset.
 */
#include "capture/h264/rate.h"

#include <algorithm>
#include <cstring>

#include "rt/numeric.h"
#include "rt/text.h"

namespace capture::h264 {

std::optional<std::uint32_t> parse_kbps(std::string_view text) { return rt::parse_decimal<std::uint32_t>(text); }

RateSettings rate_settings(std::uint32_t fps, const char* kbps_env) {
  RateSettings s;
  s.fps1 = std::max<std::uint32_t>(fps, 1);
  s.interval = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(1.0 / s.fps1));

  std::optional<std::uint32_t> kbps;
  if (kbps_env != nullptr) {
    std::string_view text(kbps_env, std::strlen(kbps_env));
    if (rt::valid_utf8(text)) {
      kbps = parse_kbps(text);
    }
  }
  // The default stays at 8000 kbit/s up to 60 fps, then grows by half the rise in frame rate: 120
  // fps gives (960000 + 480000) / 120 = 12000.
  std::uint64_t k = kbps ? *kbps : (std::max<std::uint64_t>(fps, 60) * 8000 + 480000) / 120;
  s.bit_rate = rt::saturating_cast<std::uint32_t>(std::min<std::uint64_t>(k, UINT32_MAX) * 1000);
  s.keyframe_interval = rt::saturating_cast<std::uint32_t>(std::uint64_t{s.fps1} * 3600);
  return s;
}

}  // namespace capture::h264
