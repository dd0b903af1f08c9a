#include "platform/paths.h"

#include <cstdlib>
#include <string>
#include <string_view>

#include "rt/beneath.h"

namespace platform {

namespace {
// user-dirs.dirs holds a few lines; what is larger is no such file.
constexpr std::uint64_t USER_DIRS_LIMIT = 64 * 1024;

std::optional<std::filesystem::path> env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    return std::nullopt;
  }
  return std::filesystem::path(v);
}

// The folder of an `XDG_DOWNLOAD_DIR="…"` line as xdg-user-dirs writes it:
// "$HOME/…" or an absolute path, with backslash escapes.
std::optional<std::filesystem::path> user_dirs_value(std::string_view line,
                                                     const std::optional<std::filesystem::path>& home) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    line.remove_prefix(1);
  }
  constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
  if (!line.starts_with(key)) {
    return std::nullopt;
  }
  line.remove_prefix(key.size());
  std::string value;
  bool closed = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      value += line[++i];
    } else if (line[i] == '"') {
      closed = true;
      break;
    } else {
      value += line[i];
    }
  }
  if (!closed) {
    return std::nullopt;
  }
  constexpr std::string_view home_var = "$HOME";
  if (std::string_view(value).starts_with(home_var) &&
      (value.size() == home_var.size() || value[home_var.size()] == '/')) {
    if (!home) {
      return std::nullopt;
    }
    auto rest = value.substr(home_var.size());
    while (!rest.empty() && rest.front() == '/') {
      rest.erase(0, 1);
    }
    return rest.empty() ? *home : *home / rest;
  }
  if (!value.empty() && value.front() == '/') {
    return std::filesystem::path(value);
  }
  return std::nullopt;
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
  auto home = env_path("HOME");
  std::optional<std::filesystem::path> config = env_path("XDG_CONFIG_HOME");
  if (!config || !config->is_absolute()) {
    config = home ? std::optional(*home / ".config") : std::nullopt;
  }
  if (config) {
    // Read as every file from outside is read: never waited on (a FIFO),
    // nothing but a regular file (a link to /dev/zero), to a cap. The file
    // may be a link into the user's dotfiles.
    auto text = rt::read_regular(*config / "user-dirs.dirs", USER_DIRS_LIMIT, true);
    std::optional<std::filesystem::path> found;
    if (text && text->size() <= USER_DIRS_LIMIT) {
      // The last assignment counts, as when the shell reads the file.
      std::string_view rest = *text;
      while (!rest.empty()) {
        const auto end = rest.find('\n');
        if (auto v = user_dirs_value(rest.substr(0, end), home)) {
          found = std::move(v);
        }
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      }
    }
    if (found) {
      return found;
    }
  }
  if (home) {
    return *home / "Downloads";
  }
  return std::nullopt;
}

}  // namespace platform
