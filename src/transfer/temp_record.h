#pragma once
// The names an import gives its temporary files, kept in a record in the
// program's own folder while it writes them. A run killed on the way leaves
// the record behind, and the next start (or import) removes the files it
// names: those alone, so nothing of the user's is touched.

#include <filesystem>
#include <string_view>

#include "rt/error.h"
#include "rt/fd.h"

namespace transfer {

class TempRecord {
 public:
  // A new, empty record at `path` (0600), held locked until it goes; a
  // record another run holds refuses it.
  static rt::Result<TempRecord> start(const std::filesystem::path& path);

  TempRecord(TempRecord&& other) noexcept = default;
  TempRecord& operator=(TempRecord&&) = delete;
  TempRecord(const TempRecord&) = delete;
  TempRecord& operator=(const TempRecord&) = delete;
  // Removes the record: every temporary it names is renamed or removed by now.
  ~TempRecord();

  // Notes the temporary `name` in `folder` (relative) beneath `base`, before it is made.
  rt::Result<void> note(const std::filesystem::path& base, std::string_view folder, std::string_view name);

 private:
  TempRecord(std::filesystem::path path, rt::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  rt::Fd fd_;
};

// Removes the temporaries a killed run's record at `path` names (regular
// files ending ".quillmar-tmp", found beneath their base without following a
// link), then the record. A record another run holds is left alone.
void remove_left_temporaries(const std::filesystem::path& path);

}  // namespace transfer
