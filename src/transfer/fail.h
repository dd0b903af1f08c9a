#pragma once
// A failure of the settings transfer: the detail goes to the log, the
// message alone to the user.

#include <filesystem>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace transfer {

inline constexpr std::string_view TARGET = "quillmar::transfer";

// Logs "message（path）: system error" as a warning and gives the message alone.
rt::Error fail(std::string_view message, const std::filesystem::path& path, const rt::Error& system_error);

}  // namespace transfer
