#pragma once
// The scripted backend for unit tests: tests set the answers, the code under
// test calls the ordinary platform functions, and tests read what was asked.

#include <mutex>
#include <string>
#include <vector>

#include "platform/dialog.h"
#include "platform/display.h"

namespace platform::fake {

struct Dialog {
  std::string title;
  std::string message;
  DialogLevel level;
  bool question;
};

struct State {
  std::mutex mu;
  // monitors()
  std::vector<Monitor> monitors;
  std::string monitors_error;  // non-empty: monitors() fails with this text
  // grant_monitor_cast(): how often it was called, and the failure it answers
  // (none: success; with `asking` called when cast_asks)
  int cast_grants = 0;
  bool cast_asks = false;
  std::string cast_error;
  // dialogs
  std::vector<Dialog> dialogs;
  bool answer_yes = false;
};

State& state();
// Back to an empty script (one monitor "FAKE0" of 1920x1080, primary).
void reset();

}  // namespace platform::fake
