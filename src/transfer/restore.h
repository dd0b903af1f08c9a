#pragma once
// What an import writes for one extension: the archive entries its
// installed backup lists cover, as relative paths that stay inside their
// place, and the writing itself.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "rt/error.h"
#include "transfer/archive.h"
#include "transfer/zip.h"

namespace transfer {

struct FileToWrite {
  Place place = Place::Data;
  std::vector<std::string> parts;  // each an acceptable part (names.h)
  std::string bytes;
};

// The entries under "extensions/<id>/" with their place word and a path that
// the place's backup list allows, in archive order; nothing when any of
// them fails a rule (the extension is then skipped as a whole). The kept
// entries' bytes are moved out of `entries`.
std::optional<std::vector<FileToWrite>> collect_files(std::vector<zip::Entry>& entries, std::string_view id,
                                                      const std::vector<std::string>& data_items,
                                                      const std::vector<std::string>& install_items);

// Whether a backup list allows the path S: a folder item ("x/") that S
// begins with, or a file item equal to S (items compared normalised).
bool allowed(const std::vector<std::string>& items, std::string_view s);

// The temporary name beside `target`: the extension of its last part
// replaced by "quillmar-tmp", or ".quillmar-tmp" appended when it has none
// (or when the name already ends so).
std::filesystem::path restore_temp_path(const std::filesystem::path& target);

// Writes each file below its place's base folder (none: the error without a
// log line), in order; the first failure ends it with "設定を取り出せませんでした"
// (logged with the path). A replaced file keeps its permission bits; a
// failed file leaves no temporary file behind. Blocking.
rt::Result<void> write_files(const std::vector<FileToWrite>& files, const std::optional<std::filesystem::path>& data_base,
                             const std::optional<std::filesystem::path>& install_base);

inline constexpr std::string_view NOT_RESTORED = "設定を取り出せませんでした";

}  // namespace transfer
