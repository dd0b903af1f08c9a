#pragma once
// The one log capture of the extension host's unit tests.

#include "support/log_capture.h"

namespace ext_test {

inline testsupport::LogCapture& logs() {
  static testsupport::LogCapture capture;
  return capture;
}

}  // namespace ext_test
