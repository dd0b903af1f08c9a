#pragma once
// Where per-user application data lives. On Linux: $XDG_CONFIG_HOME, else
// $HOME/.config; none when neither is set. All three programs use this rule.

#include <filesystem>
#include <optional>

namespace platform {

std::optional<std::filesystem::path> app_support_dir();

// The user's Downloads folder: $XDG_DOWNLOAD_DIR, else $HOME/Downloads.
std::optional<std::filesystem::path> downloads_dir();

}  // namespace platform
