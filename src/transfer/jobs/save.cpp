#include "transfer/jobs/save.h"

#include <unistd.h>

#include <fmt/format.h>

#include <mutex>
#include <optional>
#include <system_error>

#include "platform/paths.h"
#include "rt/files.h"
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
  tmp += ".quillmar-tmp";
  return tmp;
}

rt::Result<std::filesystem::path> save_download(std::string_view name, std::string_view bytes) {
  std::lock_guard lk(save_lock());
  auto folder = platform::downloads_dir();
  if (!folder) {
    return rt::Error(std::string(NO_FOLDER));
  }
  // A Downloads folder we make is the user's like any other: 0755.
  if (auto made = rt::create_dirs(*folder, DOWNLOADS_MODE); !made) {
    return fail(NOT_SAVED, *folder, std::move(made).error());
  }
  // The file has no name until it is whole: a run killed while it writes
  // leaves nothing in Downloads.
  auto unnamed = rt::write_unnamed(*folder, bytes, SAVED_MODE);
  if (!unnamed && !rt::no_unnamed_files(unnamed.error())) {
    return fail(NOT_SAVED, *folder / std::string(name), unnamed.error());
  }
  for (;;) {
    auto target = free_name(*folder, name);
    if (!target) {
      return rt::Error(std::string(NOT_SAVED));
    }
    if (unnamed) {
      auto linked = rt::link_unnamed(*unnamed, *target);
      if (!linked && linked.error().exists()) {
        continue;  // taken since it was looked at: the next free name
      }
      if (!linked) {
        return fail(NOT_SAVED, *target, linked.error());
      }
      return *target;
    }
    // A file system without unnamed files: a temporary beside it, renamed.
    const auto tmp = save_temp_path(*target);
    if (auto written = write_temp(tmp, bytes, SAVED_MODE); !written) {
      return fail(NOT_SAVED, *target, written.error());
    }
    if (auto moved = rename_no_replace(tmp, *target); !moved) {
      ::unlink(tmp.c_str());
      return fail(NOT_SAVED, *target, moved.error());
    }
    return *target;
  }
}

}  // namespace transfer
