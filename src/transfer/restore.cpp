#include "transfer/restore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "transfer/fail.h"
#include "transfer/files.h"
#include "transfer/names.h"

namespace transfer {

namespace {

rt::Result<void> write_one(const std::filesystem::path& target, std::string_view bytes) {
  if (auto parent = target.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return fail(NOT_RESTORED, parent, rt::Error(ec.message()));
    }
  }
  // The file being replaced keeps its permission bits.
  std::optional<mode_t> mode;
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 0777;
  }
  const auto tmp = restore_temp_path(target);
  if (auto written = write_temp(tmp, bytes, mode); !written) {
    return fail(NOT_RESTORED, target, written.error());
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return fail(NOT_RESTORED, target, rt::Error(rt::os_text(err)));
  }
  return {};
}

}  // namespace

bool allowed(const std::vector<std::string>& items, std::string_view s) {
  for (const auto& raw : items) {
    const auto item = normalise_item(raw);
    if (item.empty()) {
      continue;
    }
    if (item.ends_with('/') ? s.starts_with(item) : s == item) {
      return true;
    }
  }
  return false;
}

std::optional<std::vector<FileToWrite>> collect_files(std::vector<zip::Entry>& entries, std::string_view id,
                                                      const std::vector<std::string>& data_items,
                                                      const std::vector<std::string>& install_items) {
  const std::string prefix = extension_prefix(id);
  struct Kept {
    std::size_t index;
    Place place;
    std::vector<std::string> parts;
  };
  std::vector<Kept> kept;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::string_view rest = entries[i].name;
    if (!rest.starts_with(prefix)) {
      continue;
    }
    rest.remove_prefix(prefix.size());
    Place place = Place::Data;
    if (rest.starts_with("data/")) {
      rest.remove_prefix(5);
    } else if (rest.starts_with("install/")) {
      place = Place::Install;
      rest.remove_prefix(8);
    } else {
      return std::nullopt;
    }
    if (!allowed(place == Place::Data ? data_items : install_items, rest)) {
      return std::nullopt;
    }
    auto parts = acceptable_parts(rest);
    if (!parts) {
      return std::nullopt;
    }
    kept.push_back(Kept{i, place, std::move(*parts)});
  }
  std::vector<FileToWrite> out;
  out.reserve(kept.size());
  for (auto& k : kept) {
    out.push_back(FileToWrite{k.place, std::move(k.parts), std::move(entries[k.index].bytes)});
  }
  return out;
}

std::filesystem::path restore_temp_path(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  const auto dot = name.rfind('.');
  auto tmp = target.parent_path() / (dot == std::string::npos || dot == 0 ? name + ".quillmar-tmp"
                                                                         : name.substr(0, dot) + ".quillmar-tmp");
  // "x.quillmar-tmp" itself: a temporary of the same name would remove the
  // file it replaces before the new one is written.
  if (tmp == target) {
    tmp += ".quillmar-tmp";
  }
  return tmp;
}

rt::Result<void> write_files(const std::vector<FileToWrite>& files, const std::optional<std::filesystem::path>& data_base,
                             const std::optional<std::filesystem::path>& install_base) {
  for (const auto& f : files) {
    const auto& base = f.place == Place::Data ? data_base : install_base;
    if (!base) {
      return rt::Error(std::string(NOT_RESTORED));
    }
    auto target = *base;
    for (const auto& part : f.parts) {
      target /= part;
    }
    if (auto st = write_one(target, f.bytes); !st) {
      return st;
    }
  }
  return {};
}

}  // namespace transfer
