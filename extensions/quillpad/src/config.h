#pragma once
// The configuration file: config.json in the data folder, pretty JSON with
// sorted keys and no final newline. The host's copy of the configuration
// (handed over in "ext-registered") is written here once, when the file does
// not exist yet.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "rt/json.h"

namespace quillpad {

// One line for standard error, without the "quillpad: " prefix.
using Report = std::function<void(const std::string&)>;

// <app support>/Quillmar/extensions/quillpad, or none when there is no
// app support folder.
std::optional<std::filesystem::path> data_dir();

// config.json in `dir`, or none without a folder.
std::optional<std::filesystem::path> config_path(const std::optional<std::filesystem::path>& dir);

// The configuration to use: the file's, else the carried one (saved as the
// file), else null. Never fails; problems are reported.
rt::Json load_config(const std::optional<std::filesystem::path>& dir, const rt::Json& carried, const Report& report);

// Nothing, or the message of the failure.
std::optional<std::string> save_config(const std::optional<std::filesystem::path>& dir, const rt::Json& value);

}  // namespace quillpad
