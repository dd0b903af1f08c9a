#pragma once
// An operation's outcome as the phone would hear it: nothing on success, the
// error's message otherwise; for tables of expected outcomes.

#include <optional>
#include <string>

#include "rt/error.h"

namespace fttest {

inline std::optional<std::string> failure(const rt::Result<void>& r) {
  return r ? std::nullopt : std::optional<std::string>(r.error().message);
}

}  // namespace fttest
