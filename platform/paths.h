#pragma once
// Where per-user application data lives. On Linux: $XDG_CONFIG_HOME, else
// $HOME/.config; none when neither is set. All three programs use this rule.

#include <filesystem>
#include <optional>

namespace platform {

std::optional<std::filesystem::path> app_support_dir();

// The user's Downloads folder: $XDG_DOWNLOAD_DIR when it is absolute, else
// the XDG_DOWNLOAD_DIR line of user-dirs.dirs in the configuration folder
// (${XDG_CONFIG_HOME:-$HOME/.config}), else $HOME/Downloads; none without HOME
// (unless one of the first two names an absolute folder). Computes only.
std::optional<std::filesystem::path> downloads_dir();

}  // namespace platform
