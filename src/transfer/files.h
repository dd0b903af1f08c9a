#pragma once
// The file operations of the settings transfer, with the failure's system
// text as the error message (callers log it with their own words and path):
// temporary files made exclusively, renames that never replace, reads of
// regular files only and with a ceiling.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "rt/error.h"

namespace transfer {

// Writes `bytes` to a new file at `tmp` and flushes it to disk. Whatever
// was at `tmp` before (a stale temporary file, a symbolic link) is removed
// first and never followed; the file is created exclusively. `mode` gives
// the permission bits; without it they are 0666 less the umask. A failure
// leaves nothing at `tmp`.
rt::Result<void> write_temp(const std::filesystem::path& tmp, std::string_view bytes,
                            std::optional<mode_t> mode = std::nullopt);

// Moves `from` to the free name `to`, failing when something is there
// (EEXIST). Uses renameat2(RENAME_NOREPLACE), or link and unlink where the
// file system does not offer it.
rt::Result<void> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// The fallback on its own: link `to` to `from`, then remove `from`.
rt::Result<void> link_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether anything is at `p`, a symbolic link (dangling or not) included.
bool taken(const std::filesystem::path& p);

}  // namespace transfer
