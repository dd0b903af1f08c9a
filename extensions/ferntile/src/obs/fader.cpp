/*
 * Converts between decibels and slider position with one logarithmic curve and its inverse,
 * clamping at both ends.
 */
#include "obs/fader.h"

#include <cmath>

namespace ferntile::obs {

namespace {
constexpr double FLOOR_DB = -96.0;
}

double fader_level(const rt::Json& db) {
  if (!db.is_number()) {
    return 0.0;
  }
  double d = db.get<double>();
  if (std::isnan(d)) {
    return 0.0;
  }
  if (d >= 0.0) {
    return 1.0;
  }
  if (d <= FLOOR_DB) {
    return 0.0;
  }
  // log base 17 of 102 / (6 - dB): 0 at -96 dB, 1 at 0 dB.
  return (std::log10(102.0) - std::log10(6.0 - d)) / std::log10(17.0);
}

std::optional<double> fader_db(double v) {
  // Written as a negation so that NaN also lands here.
  if (!(v > 0.0)) {
    return std::nullopt;
  }
  if (v >= 1.0) {
    return 0.0;
  }
  // Inverse of the curve above: 0.5 gives 6 - 102 / sqrt(17), about -18.7 dB.
  return 6.0 - 102.0 * std::pow(17.0, -v);
}

}  // namespace ferntile::obs
