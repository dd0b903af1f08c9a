#include "capture/h264/rate.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "rt/numeric.h"
#include "rt/text.h"

namespace capture::h264 {

std::optional<std::uint32_t> parse_kbps(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return std::nullopt;
  }
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return v;
}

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
  std::uint64_t k = kbps ? *kbps : (std::max<std::uint64_t>(fps, 60) * 8000 + 480000) / 120;
  s.bit_rate = rt::saturating_cast<std::uint32_t>(std::min<std::uint64_t>(k, UINT32_MAX) * 1000);
  s.keyframe_interval = rt::saturating_cast<std::uint32_t>(std::uint64_t{s.fps1} * 3600);
  return s;
}

}  // namespace capture::h264
