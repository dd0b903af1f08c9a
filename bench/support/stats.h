#pragma once
// Figures of a benchmark's samples.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace benchsupport {

// The sample at `p` (0..1) of the sorted samples, the lower one between two;
// 0 without samples.
inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * double(v.size() - 1))];
}

template <class Duration>
double micros(Duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

template <class Duration>
double millis(Duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace benchsupport
