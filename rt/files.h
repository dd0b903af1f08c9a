#pragma once
// File helpers with the project's rules: private folders are 0700, files are
// replaced through a temporary file beside them (created exclusively, never
// following a link) and one rename. Errors from the system carry its code.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace rt {

// The whole file. A missing one gives the error "not found" (`not_found()`).
Result<std::string> read_file(const std::filesystem::path& p);

// Writes all of `bytes` to `fd`, again after an interruption; the error is
// the system's text (sys_error).
Result<void> write_all(int fd, std::string_view bytes);

// Reads `fd` to its end, but at most `limit` + 1 bytes (more means "too
// large" to the caller). `size_hint` (what fstat gave) sizes the first read;
// a file that grows meanwhile is read on. The error is the system's text.
Result<std::string> read_capped(int fd, std::uint64_t limit, std::uint64_t size_hint = 0);

// Creates `dir` and its missing parents; the folders it creates get 0700.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// Writes `<target>.tmp` with `mode` and renames it over `target`.
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0600);

// What the process's umask allows of 0666, as an ordinary write would give a
// new file. Read from /proc: setting and restoring the mask would race with
// other threads creating files.
unsigned default_file_mode();

// Copies `from` to `to` through a temporary file and a rename.
Result<void> copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace rt
