/*
 * Stores downloaded bytes in the downloads folder under a name that is still free. With the lock
 * held, it finds or creates the folder, picks the name, writes a temporary beside it and renames
 * that into place, so the final name appears only after the write has succeeded. The lock spans
 * all these steps because two threads could otherwise pick the same free name.
 */
#include "transfer/save.h"

#include <unistd.h>

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <system_error>

#include "platform/paths.h"
#include "transfer/fail.h"
#include "transfer/files.h"

namespace transfer {

namespace {

std::mutex& save_lock() {
  static std::mutex lock;  // save_download::LOCK
  return lock;
}

// The first free name among "name" and "stem (n).ext", n = 2 … 999.
std::optional<std::filesystem::path> free_name(const std::filesystem::path& folder, std::string_view name) {
  if (!taken(folder / std::string(name))) {
    return folder / std::string(name);
  }
  std::string_view stem = name;
  std::string_view ext;
  // Only the last dot splits: "a.tar.gz" gives "a.tar (2).gz". A dot in front starts no ending, so
  // ".profile" gives ".profile (2)".
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 2; n <= 999; ++n) {
    auto candidate = folder / fmt::format("{} ({}){}", stem, n, ext);
    if (!taken(candidate)) {
      return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path save_temp_path(const std::filesystem::path& final_path) {
  auto tmp = final_path;
  // Stays in the target's folder, so the rename does not cross file systems;
  // remove_left_temporaries matches this same ending.
  tmp += ".quillmar-tmp";
  return tmp;
}

rt::Result<std::filesystem::path> save_download(std::string_view name, std::string_view bytes) {
  std::lock_guard lk(save_lock());
  auto folder = platform::downloads_dir();
  if (!folder) {
    return rt::Error(std::string(NO_FOLDER));
  }
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (ec) {
    return fail(NOT_SAVED, *folder, rt::Error(ec.message()));
  }
  auto target = free_name(*folder, name);
  if (!target) {
    return rt::Error(std::string(NOT_SAVED));
  }
  const auto tmp = save_temp_path(*target);
  if (auto written = write_temp(tmp, bytes); !written) {
    return fail(NOT_SAVED, *target, written.error());
  }
  if (auto moved = rename_no_replace(tmp, *target); !moved) {
    ::unlink(tmp.c_str());
    return fail(NOT_SAVED, *target, moved.error());
  }
  return *target;
}

}  // namespace transfer
