#pragma once
// File helpers with the project's rules: private folders are 0700, files are
// replaced through a temporary file beside them (created exclusively, never
// following a link) and one rename. Errors from the system carry its code.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "rt/error.h"
#include "rt/fd.h"

namespace rt {

// The whole regular file, read as read_regular does (a link at the end is
// followed; a FIFO or device refused without a wait). For paths of our own
// making; what others may have put there goes through the one with a limit.
// A missing one gives the error "not found" (`not_found()`).
Result<std::string> read_file(const std::filesystem::path& p);

// A file from a folder others can write into (a configuration file, a
// manifest): opened without waiting and without following a link, read only
// when it is a regular file, and never more than `limit` bytes; a longer one
// is refused with file_too_large().
Result<std::string> read_file(const std::filesystem::path& p, std::uint64_t limit);
// The message of that refusal (EFBIG's text).
std::string file_too_large();

// Limits of the files the programs read back: configurations (extension
// configurations, secrets, tokens) and manifests.
inline constexpr std::uint64_t CONFIG_FILE_LIMIT = 16u << 20;
inline constexpr std::uint64_t MANIFEST_LIMIT = 1u << 20;
// settings.json keeps the extensions' configurations too, each up to a line of 64 MiB.
inline constexpr std::uint64_t SETTINGS_FILE_LIMIT = 128u << 20;

// Writes all of `bytes` to `fd`, again after an interruption; the error is
// the system's text (sys_error).
Result<void> write_all(int fd, std::string_view bytes);

// Reads `fd` to its end, but at most `limit` + 1 bytes (more means "too
// large" to the caller). `size_hint` (what fstat gave) sizes the first read;
// a file that grows meanwhile is read on. The error is the system's text.
Result<std::string> read_capped(int fd, std::uint64_t limit, std::uint64_t size_hint = 0);

// Creates `dir` and its missing parents; the folders it creates get 0700.
Result<void> create_private_dirs(const std::filesystem::path& dir);
// The same with `mode` exactly, whatever the umask (0755 for a folder of the
// user's such as Downloads).
Result<void> create_dirs(const std::filesystem::path& dir, unsigned mode);

// Writes `bytes` with `mode` (exactly, whatever the umask) to a file that
// has no name until `target` is replaced by it in one rename: killed on the
// way, it leaves nothing (an unnamed file in the folder, linked only once
// whole and flushed; where the file system has no such files, `<target>.tmp`
// written and renamed).
Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes, unsigned mode = 0600);

// A file without a name in `folder` holding all of `bytes`, flushed, with
// `mode` exactly; nothing where the file system has no unnamed files (the
// error is then EOPNOTSUPP's). Killed before it is linked, it leaves nothing.
Result<Fd> write_unnamed(const std::filesystem::path& folder, std::string_view bytes, unsigned mode = 0600);
// Gives the unnamed file `f` the name `target`, never replacing anything
// there (EEXIST).
Result<void> link_unnamed(const Fd& f, const std::filesystem::path& target);
// Whether an error of write_unnamed says the file system has no unnamed files.
bool no_unnamed_files(const Error& e);

// Copies the regular file `from` (opened as the limited read_file opens it:
// no link followed, never waited on, nothing but a regular file; refused
// beyond `limit`) to `to` (0600) as write_file_atomic writes, a piece at a
// time: a large file is copied whole without being held in memory.
Result<void> copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to,
                              std::uint64_t limit = UINT64_MAX);

}  // namespace rt
