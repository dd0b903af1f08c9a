#pragma once
#include <functional>
#include <string>

#include "live/state.h"

namespace ferntile::live {

// The services' base addresses: each from its environment variable when that
// starts with "http://" or "https://" (a trailing "/" dropped), else the
// service's published address. A value of any other form is reported through
// `log_error` and ignored.
Endpoints endpoints_from_env(const std::function<const char*(const char*)>& getenv,
                             const std::function<void(const std::string&)>& log_error);

}  // namespace ferntile::live
