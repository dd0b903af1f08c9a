#pragma once
// The settings export: the settings entry, each extension's backed-up files
// gathered within the limits an import accepts, the archive, and its save
// into Downloads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ext/extensions.h"
#include "rt/error.h"
#include "rt/json.h"
#include "settings/settings.h"
#include "transfer/archive.h"
#include "transfer/zip.h"

namespace transfer {

inline constexpr std::string_view UNREADABLE = "書き出す設定を読めませんでした";
inline constexpr std::string_view TOO_LARGE = "設定が大きすぎるため、書き出せませんでした";

// The base folder of a place for one extension: its data folder in the
// configuration folder (none without one), or its own folder.
std::optional<std::filesystem::path> place_base(Place place, const ext::TransferTarget& target);

// "quillmar.json": the switches and every extension's state and version.
rt::Json settings_entry(const settings::Settings& s, const std::vector<ext::TransferTarget>& targets);

// (relative path with "/", bytes) of a regular file below a folder.
using TreeFile = std::pair<std::string, std::string>;

// How much an extension may still carry: its own 160 MiB and what is left
// of the archive's content.
struct Budget {
  std::uint64_t left = 0;
  // Takes `n` bytes; false when they do not fit.
  bool take(std::uint64_t n) {
    if (n > left) {
      return false;
    }
    left -= n;
    return true;
  }
};

namespace read_tree {
// Appends every regular file below `folder` (relative to `root`), depth first
// in listing order, skipping links and special files and files whose names
// an import would refuse. Errors: UNREADABLE (logged) or TOO_LARGE.
rt::Result<void> walk(const std::filesystem::path& root, const std::filesystem::path& folder,
                      std::vector<TreeFile>& out, Budget& budget);
}  // namespace read_tree

// The entries of one extension, in order (data place first); the error is
// the reason it is left out.
rt::Result<std::vector<zip::Entry>> collect(const ext::TransferTarget& target, Budget budget);

// What one export may carry: per extension, and what an import accepts of
// the whole archive.
struct Limits {
  std::uint64_t extension = EXTENSION_LIMIT;
  std::uint64_t content = zip::MAX_CONTENT;
  std::uint64_t archive = ARCHIVE_LIMIT;
  std::size_t entries = zip::MAX_ENTRIES;
};

struct Exported {
  std::filesystem::path path;
  std::vector<rt::Json> skipped;  // {"id", "name", "reason"}
};

// The export job: builds the archive and saves it into Downloads. Blocking.
// An extension that cannot be read or would take the archive past what an
// import accepts (65,535 entries, 512 MiB of content, 256 MiB) is left out
// and reported. The error is save_download's.
rt::Result<Exported> export_archive(const std::vector<ext::TransferTarget>& targets, const rt::Json& entry,
                                    const Limits& limits = {});

// The reply of the export route for a job's result.
rt::Json export_reply(const rt::Result<Exported>& result);

}  // namespace transfer
