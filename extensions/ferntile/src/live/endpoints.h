#pragma once
#include <functional>
#include <string>

#include "live/state.h"

namespace live {

// The services' base addresses: each from its environment variable when that
// starts with "http://" or "https://" (a trailing "/" dropped), else the
// service's published address. A value of any other form is reported through
// `err_line` and ignored.
Endpoints endpoints_from_env(const std::function<const char*(const char*)>& getenv,
                             const std::function<void(const std::string&)>& err_line);

}  // namespace live
