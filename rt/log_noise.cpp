/*
 * Screens events by their raw target first, so that only candidates pay for copied strings and the
 * search through NOISE.
 */
#include "rt/log_noise.h"

#include "rt/logging.h"

namespace log_noise {

namespace {
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
}  // namespace

bool DropNoise::keep(std::string_view target, std::string_view message, std::string_view forwarded_target) {
  bool candidate = target == qlog::BRIDGE_TARGET;
  for (const auto& row : NOISE) {
    candidate = candidate || starts_with(target, row.source);
  }
  if (!candidate) {
    return true;
  }
  Fields f{std::string(target), std::string(message)};
  // Bridge events carry the generic target "log"; the rows match the real category, such as
  // "gst::dtls".
  if (!forwarded_target.empty()) {
    f.target = forwarded_target;
  }
  for (const auto& row : NOISE) {
    if (starts_with(f.target, row.source) && f.message.find(row.fragment) != std::string::npos) {
      return false;
    }
  }
  return true;
}

}  // namespace log_noise
