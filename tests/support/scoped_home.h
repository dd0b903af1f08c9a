#pragma once
// This process's HOME and XDG_CONFIG_HOME pointing into a fresh temporary
// folder while it lives, so a test's key, settings and extensions never touch
// the user's. (A program a test starts gets its own through TempHome::env.)

#include <filesystem>
#include <optional>
#include <string>

#include "support/process.h"

namespace testsupport {

class ScopedHome {
 public:
  ScopedHome();
  ~ScopedHome();
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;
  std::filesystem::path dir() const { return folder_.root; }
  std::filesystem::path config_dir() const { return dir() / ".config" / "Quillmar"; }

 private:
  TempHome folder_;
  std::optional<std::string> old_home_;
  std::optional<std::string> old_xdg_;
};

}  // namespace testsupport
