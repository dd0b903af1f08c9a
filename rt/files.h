#pragma once
// File helpers with the project's rules: private folders are 0700, files are
// replaced through a temporary file beside them (created exclusively, never
// following a link) and one rename.

#include <filesystem>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace rt {

// Message of the error read_file gives for a missing file.
inline constexpr std::string_view NOT_FOUND = "not found";

Result<std::string> read_file(const std::filesystem::path& p);

// Creates `dir` and its missing parents; the folders it creates get 0700.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// Writes `<target>.tmp` with `mode` and renames it over `target`.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0600);

// Copies `from` to `to` through a temporary file and a rename.
Result<void> copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace rt
