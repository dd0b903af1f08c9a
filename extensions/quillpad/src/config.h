#pragma once
// The configuration file: config.json in the data folder, pretty JSON with
// sorted keys and no final newline. The host's copy of the configuration
// (handed over in "ext-registered") is written here once, when the file does
// not exist yet. A file that cannot be read is never lost to a save: it is
// kept as config.json.broken first.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "rt/error.h"
#include "rt/json.h"

namespace quillpad {

// One line for standard error, without the "quillpad: " prefix.
using Report = std::function<void(const std::string&)>;

// <app support>/Quillmar/extensions/quillpad, or none when there is no
// app support folder.
std::optional<std::filesystem::path> data_dir();

// config.json in `dir`, or none without a folder.
std::optional<std::filesystem::path> config_path(const std::optional<std::filesystem::path>& dir);

// Where an unreadable config.json is kept: config.json.broken beside it.
std::filesystem::path broken_copy_path(const std::filesystem::path& config);

struct LoadedConfig {
  rt::Json value;  // the file's, else the carried one (saved as the file), else null
  // Why config.json is there but could not be read; it stays as it is until
  // a save keeps it as config.json.broken.
  std::optional<std::string> unreadable;
};

// The configuration to use. Never fails; problems are reported.
LoadedConfig load_config(const std::optional<std::filesystem::path>& dir, const rt::Json& carried,
                         const Report& report);

struct Saved {
  // Where an unreadable config.json was kept before this save replaced it.
  std::optional<std::filesystem::path> kept;
};

// Writes `value` as config.json; an existing file that cannot be read is kept
// as config.json.broken (0600) first, and when that copy fails nothing is saved.
rt::Result<Saved> save_config(const std::optional<std::filesystem::path>& dir, const rt::Json& value);

}  // namespace quillpad
