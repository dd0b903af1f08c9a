#pragma once
// settings.json in the configuration folder. There is no shared in-memory copy:
// every reader reads the file anew. Saves go through settings.json.tmp and one
// rename, so a reader sees the old or the new file, never a mix.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "rt/error.h"
#include "settings/ext_settings.h"

namespace settings {

// The configuration folder: <app support dir>/Quillmar. Computes only.
std::optional<std::filesystem::path> config_dir();

// Creates the configuration folder (and its parents) with mode 0700.
rt::Result<std::filesystem::path> ensure_config_dir();

struct Settings {
  bool show_cursor = true;
  bool pen_pressure = true;
  bool high_fps = false;
  std::optional<std::string> last_mobile_ip;
  std::map<std::string, ExtSettings> extensions;

  bool operator==(const Settings&) const = default;

  // Defaults when there is no folder or no file; nothing when the file is
  // there but unreadable or invalid.
  static std::optional<Settings> read();
  // read(), with the defaults in place of nothing.
  static Settings load();
  // Read, change and save under one process-wide lock. Blocking: callers on
  // the runtime run it on the blocking pool. Fails when the change could not
  // be saved (the file is as it was); without a configuration folder there is
  // nothing to save and it succeeds.
  static rt::Result<void> update(const std::function<void(Settings&)>& change);

  // The file's text form and its reader (without any file access).
  static std::optional<Settings> parse(std::string_view text);
  std::string serialize() const;

  // Writes settings.json; failures are logged and returned. Only `update` calls it.
  rt::Result<void> save() const;
};

}  // namespace settings
