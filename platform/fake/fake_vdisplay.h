#pragma once
// Scripted virtual-display backend: a spare output (or, where the script says
// so, a grown screen) that, once given a mode, appears in the fake monitor list
// right of the other monitors.

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/vdisplay.h"

namespace platform::fake {

struct ApplyCall {
  std::string output;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double refresh = 0;
};

struct VDisplayState {
  std::mutex mu;
  bool supported = true;    // a spare output exists
  bool can_grow = false;    // the screen can grow (the way without a spare output)
  bool spare_refuses = false;  // every apply on the spare output fails
  bool free_output = false;    // a connector with nothing plugged in (the way after a spare output)
  bool free_refuses = false;   // every apply on it fails, as a driver that will not drive it
  std::string claim_error;  // non-empty: vdisplay_claim() fails with it
  std::string output_name = "DUMMY1";
  std::uint64_t output_id = 101;
  std::string free_name = "HDMI-1";
  std::uint64_t free_id = 103;
  std::string grown_name = "QUILLMAR-VD";
  std::uint64_t grown_id = 102;
  VirtualOutputLimits limits{32767 - 1920, 32767};
  // Answers of the next applies, in order: an empty text succeeds. When the
  // queue is empty every apply succeeds.
  std::deque<std::string> apply_errors;
  bool pointer_reaches = true;  // what vdisplay_pointer_reaches() answers
  bool confirm = true;  // false: applies succeed but the monitor never shows the size
  // Called on every apply, outside the lock: a test's check of what else is
  // going on at that moment.
  std::function<void(const ApplyCall&)> on_apply;
  std::string release_error;
  // What was asked.
  std::vector<ApplyCall> applies;
  std::vector<std::string> releases;
  int claims = 0;
  int stale_removals = 0;
};

VDisplayState& vdisplay();
// Back to the default script (and removes the fake output from the monitors).
void reset_vdisplay();

}  // namespace platform::fake
