#pragma once
// Paths from outside (archive entries, page requests) resolved beneath the
// folder they belong to: no part may leave it and no symbolic link is
// followed on the way or at the end, so a link planted inside the folder
// can neither be written through nor read through. Errors carry the
// system's text (a link gives ELOOP's, a way out EXDEV's).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "rt/error.h"
#include "rt/fd.h"

namespace rt {

// The folder itself, open for resolving beneath it. The folder's own path
// is ours (a link to it is followed); only what lies beneath is checked.
Result<Fd> open_folder(const std::filesystem::path& dir);

// Opens the relative path `rel` beneath `root` with open(2)'s `flags` and
// `mode` (O_CLOEXEC and O_NOFOLLOW are added). openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or the walk below where the kernel
// refuses it. "" and "." parts are skipped; a ".." part is refused.
Result<Fd> open_beneath(const Fd& root, std::string_view rel, int flags, mode_t mode = 0);
// The same with openat alone, one part at a time, each opened O_NOFOLLOW.
Result<Fd> open_beneath_walk(const Fd& root, std::string_view rel, int flags, mode_t mode = 0);

// Creates the folders of `rel` beneath `root` that are missing (`mode` less
// the umask) and gives the last one open. A link or a file on the way refuses it.
Result<Fd> make_folders_beneath(const Fd& root, std::string_view rel, mode_t mode = 0777);

// The contents of the regular file open at `file`: at most `limit` + 1
// bytes (more means "too large" to the caller). A folder, FIFO, socket or
// device is refused without a read.
Result<std::string> read_regular(const Fd& file, std::uint64_t limit);
// Opens `p` without waiting (O_NONBLOCK: a FIFO never blocks) and reads it
// as above. `follow` lets the last part be a link; without it a link is refused.
Result<std::string> read_regular(const std::filesystem::path& p, std::uint64_t limit, bool follow = false);
// `rel` beneath `root`, read as above.
Result<std::string> read_regular_beneath(const Fd& root, std::string_view rel, std::uint64_t limit);

// Whether a read failed because nothing was there.
bool is_missing(const Error& e);

}  // namespace rt
