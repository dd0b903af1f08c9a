#include "platform/paths.h"

#include <cstdlib>

namespace platform {

namespace {
std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(v);
}
}  // namespace

std::optional<std::filesystem::path> app_support_dir() {
  if (auto xdg = env_path("XDG_CONFIG_HOME"); xdg && xdg->is_absolute()) {
    return xdg;
  }
  if (auto home = env_path("HOME")) {
    return *home / ".config";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> downloads_dir() {
  if (auto d = env_path("XDG_DOWNLOAD_DIR"); d && d->is_absolute()) {
    return d;
  }
  if (auto home = env_path("HOME")) {
    return *home / "Downloads";
  }
  return std::nullopt;
}

}  // namespace platform
