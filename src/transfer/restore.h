#pragma once
// What an import writes for one extension: the archive entries its
// installed backup lists cover, as relative paths that stay inside their
// place, and the writing itself.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "rt/error.h"
#include "rt/fd.h"
#include "transfer/archive.h"
#include "transfer/temp_record.h"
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
// entries' bytes are moved out of `entries`. Install files must be media
// as media.h says (`page_dir`: the page folder, relative to the extension's
// folder), and all kept files together no more than an export carries.
std::optional<std::vector<FileToWrite>> collect_files(std::vector<zip::Entry>& entries, std::string_view id,
                                                      const std::vector<std::string>& data_items,
                                                      const std::vector<std::string>& install_items,
                                                      const std::optional<std::string>& page_dir = std::nullopt);

// Whether a backup list allows the path S: a folder item ("x/") that S
// begins with, or a file item equal to S (items compared normalised).
bool allowed(const std::vector<std::string>& items, std::string_view s);

// The temporary name beside `target`: the extension of its last part
// replaced by "quillmar-tmp", or ".quillmar-tmp" appended when it has none
// (or when the name already ends so).
std::filesystem::path restore_temp_path(const std::filesystem::path& target);

// One file written to its temporary, waiting for its rename.
struct StagedFile {
  std::shared_ptr<rt::Fd> dir;  // its folder, opened beneath the place
  std::string name;
  std::string tmp;
  std::filesystem::path target;  // for the log
};

// Files written beside their targets and not yet in place. What is not put
// in place by commit() is removed when they go, so a failure anywhere (in
// this extension's files or another's) leaves every old file as it was.
class StagedFiles {
 public:
  StagedFiles() = default;
  explicit StagedFiles(std::vector<StagedFile> files) : files_(std::move(files)) {}
  StagedFiles(StagedFiles&& other) noexcept : files_(std::exchange(other.files_, {})) {}
  StagedFiles& operator=(StagedFiles&& other) noexcept;
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  ~StagedFiles() { discard(); }

  // Renames every file into place. A rename that fails removes the
  // temporaries left and gives "設定を取り出せませんでした" (logged with the
  // path); the files renamed before it stay.
  rt::Result<void> commit();

 private:
  void discard();
  std::vector<StagedFile> files_;
};

// Writes the files below their places' base folders as temporaries beside
// their targets (their folders resolved beneath the base, no link
// followed), replacing nothing. The first failure (no base: without a log
// line) removes the temporaries written and gives "設定を取り出せませんでした"
// (logged with the path). A replaced file keeps its permission bits. Blocking.
// Each temporary is noted in `record` (when there is one) before it is made.
rt::Result<StagedFiles> stage_files(const std::vector<FileToWrite>& files,
                                    const std::optional<std::filesystem::path>& data_base,
                                    const std::optional<std::filesystem::path>& install_base,
                                    TempRecord* record = nullptr);

// stage_files, then commit: all or nothing up to the renames. Blocking.
rt::Result<void> write_files(const std::vector<FileToWrite>& files, const std::optional<std::filesystem::path>& data_base,
                             const std::optional<std::filesystem::path>& install_base);

inline constexpr std::string_view NOT_RESTORED = "設定を取り出せませんでした";

}  // namespace transfer
