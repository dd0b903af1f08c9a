#pragma once
// HOME and XDG_CONFIG_HOME in a fresh temporary folder for one test, and no
// XDG_DOWNLOAD_DIR; the old values come back when it goes.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace transfertest {

class TempHome {
 public:
  std::filesystem::path root;

  TempHome() {
    char tmpl[] = "/tmp/qm-transfer-XXXXXX";
    root = ::mkdtemp(tmpl);
    for (const char* name : NAMES) {
      const char* v = ::getenv(name);
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
    ::unsetenv("XDG_DOWNLOAD_DIR");
  }
  ~TempHome() {
    for (std::size_t i = 0; i < std::size(NAMES); ++i) {
      saved_[i] ? ::setenv(NAMES[i], saved_[i]->c_str(), 1) : ::unsetenv(NAMES[i]);
    }
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  std::filesystem::path config_dir() const { return root / "Quillmar"; }
  std::filesystem::path downloads() const { return root / "Downloads"; }

 private:
  static constexpr const char* NAMES[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR"};
  std::vector<std::optional<std::string>> saved_;
};

}  // namespace transfertest
