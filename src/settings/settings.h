#pragma once
// settings.json in the configuration folder. There is no shared in-memory copy:
// every reader reads the file anew. Saves go through settings.json.tmp and one
// rename, so a reader sees the old or the new file, never a mix.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "rt/error.h"
#include "settings/ext_settings.h"

namespace settings {

// The configuration folder: <app support dir>/Quillmar. Computes only.
std::optional<std::filesystem::path> config_dir();

// Removes what a run killed in the middle of a save may have left in the
// configuration folder (a settings.json.tmp, an access_key.tmp). At start,
// before anything saves.
void remove_leftovers();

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

// An extension's own configuration kept in settings.json ("ext-config-save")
// may take this much as compact JSON: settings.json keeps every extension's,
// and is read whole on every change.
inline constexpr std::size_t EXT_CONFIG_LIMIT = 1u << 20;
inline constexpr std::string_view EXT_CONFIG_TOO_LARGE = "設定が大きすぎるため保存しませんでした（1 MB まで）";

// Stores `config` as extension `id`'s configuration (null removes it). One
// past EXT_CONFIG_LIMIT is refused with EXT_CONFIG_TOO_LARGE and nothing is
// written. Blocking.
rt::Result<void> save_ext_config(const std::string& id, const rt::Json& config);

}  // namespace settings
