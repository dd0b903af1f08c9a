#include "transfer/restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <set>

#include "rt/beneath.h"
#include "rt/files.h"
#include "transfer/fail.h"
#include "transfer/media.h"
#include "transfer/names.h"

namespace transfer {

namespace {

rt::Error sys(int err) { return rt::sys_error(err); }

// Writes `bytes` to a new file `tmp` in `dir` (whatever was there, a link
// included, removed first, never followed), flushed to disk. The file it
// replaces keeps its permission bits.
rt::Result<void> write_temp_in(int dir, const std::string& name, const std::string& tmp, std::string_view bytes) {
  std::optional<mode_t> mode;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    mode = st.st_mode & 0777;
  }
  if (::unlinkat(dir, tmp.c_str(), 0) != 0 && errno != ENOENT) {
    return sys(errno);
  }
  // A new file is the user's alone, whatever the umask; one it replaces keeps its bits.
  if (!mode) {
    mode = 0600;
  }
  rt::Fd f{::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, *mode)};
  if (!f) {
    return sys(errno);
  }
  auto st2 = [&]() -> rt::Result<void> {
    // The umask took bits away: put them back.
    if (::fchmod(f.get(), *mode) != 0) {
      return sys(errno);
    }
    if (auto w = rt::write_all(f.get(), bytes); !w) {
      return w;
    }
    if (::fsync(f.get()) != 0) {
      return sys(errno);
    }
    if (auto closed = f.close(); !closed) {
      return closed;
    }
    return {};
  }();
  if (!st2) {
    ::unlinkat(dir, tmp.c_str(), 0);
  }
  return st2;
}

std::string joined(const std::vector<std::string>& parts, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += i == 0 ? "" : "/";
    out += parts[i];
  }
  return out;
}

// Whether the install file S may be written: under the page folder only a
// picture, and a file named as a picture or a sound only one within its size.
bool acceptable_media(std::string_view s, const std::optional<std::string>& page_dir, std::string_view bytes) {
  const MediaKind* kind = media_kind(s);
  if (page_dir) {
    auto dir = normalise_item(*page_dir);
    while (dir.ends_with('/')) {
      dir.pop_back();
    }
    if (!dir.empty() && s.starts_with(dir + "/") && (kind == nullptr || !kind->image)) {
      return false;
    }
  }
  return kind == nullptr || (bytes.size() <= kind->limit && looks_like(*kind, bytes));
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
                                                      const std::vector<std::string>& install_items,
                                                      const std::optional<std::string>& page_dir) {
  const std::string prefix = extension_prefix(id);
  struct Kept {
    std::size_t index;
    Place place;
    std::vector<std::string> parts;
  };
  std::vector<Kept> kept;
  std::uint64_t total = 0;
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
    if (place == Place::Install && !acceptable_media(rest, page_dir, entries[i].bytes)) {
      return std::nullopt;
    }
    // No more than an export carries of one extension: what an import
    // brings can always be exported again.
    total += entries[i].bytes.size();
    if (total > EXTENSION_LIMIT) {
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

StagedFiles& StagedFiles::operator=(StagedFiles&& other) noexcept {
  if (this != &other) {
    discard();
    files_ = std::exchange(other.files_, {});
  }
  return *this;
}

void StagedFiles::discard() {
  for (const auto& st : files_) {
    ::unlinkat(st.dir->get(), st.tmp.c_str(), 0);
  }
  files_.clear();
}

rt::Result<void> StagedFiles::commit() {
  for (std::size_t i = 0; i < files_.size(); ++i) {
    const auto& st = files_[i];
    if (::renameat(st.dir->get(), st.tmp.c_str(), st.dir->get(), st.name.c_str()) != 0) {
      const int err = errno;
      const auto target = st.target;
      files_.erase(files_.begin(), files_.begin() + static_cast<std::ptrdiff_t>(i));
      discard();
      return fail(NOT_RESTORED, target, sys(err));
    }
  }
  files_.clear();
  return {};
}

rt::Result<StagedFiles> stage_files(const std::vector<FileToWrite>& files,
                                    const std::optional<std::filesystem::path>& data_base,
                                    const std::optional<std::filesystem::path>& install_base,
                                    TempRecord* record) {
  std::vector<StagedFile> written;
  auto discard = [&](rt::Error e) {
    StagedFiles gone(std::move(written));  // removes them as it goes
    return e;
  };
  std::map<Place, rt::Fd> roots;
  std::map<std::string, std::shared_ptr<rt::Fd>> folders;  // by place word and path
  std::map<std::string, std::size_t> by_target;            // a later entry of one name wins
  std::set<std::string> targets;                           // by place word and path
  std::set<std::string> temps;
  auto key_of = [](Place place, const std::string& parent, const std::string& name) {
    return std::string(place_word(place)) + ":" + parent + "/" + name;
  };
  for (const auto& f : files) {
    targets.insert(key_of(f.place, joined(f.parts, f.parts.size() - 1), f.parts.back()));
  }
  for (const auto& f : files) {
    const auto& base = f.place == Place::Data ? data_base : install_base;
    if (!base) {
      return discard(rt::Error(std::string(NOT_RESTORED)));
    }
    auto target = *base;
    for (const auto& part : f.parts) {
      target /= part;
    }
    auto root = roots.find(f.place);
    if (root == roots.end()) {
      // The base folder is ours (a link to it counts): what lies beneath it comes from the archive.
      (void)rt::create_private_dirs(*base);  // a failure shows as the open's
      auto opened = rt::open_folder(*base);
      if (!opened) {
        return discard(fail(NOT_RESTORED, *base, opened.error()));
      }
      root = roots.emplace(f.place, std::move(*opened)).first;
    }
    const std::string parent = joined(f.parts, f.parts.size() - 1);
    const std::string folder_key = std::string(place_word(f.place)) + "/" + parent;
    auto dir = folders.find(folder_key);
    if (dir == folders.end()) {
      auto made = rt::make_folders_beneath(root->second, parent, 0700);
      if (!made) {
        return discard(fail(NOT_RESTORED, target.parent_path(), made.error()));
      }
      dir = folders.emplace(folder_key, std::make_shared<rt::Fd>(std::move(*made))).first;
    }
    const std::string& name = f.parts.back();
    const std::string key = key_of(f.place, parent, name);
    auto again = by_target.find(key);
    std::string tmp = again != by_target.end() ? written[again->second].tmp : restore_temp_path(name).string();
    if (again == by_target.end()) {
      // A temporary never takes the name of a file of this import, nor another's temporary.
      while (targets.count(key_of(f.place, parent, tmp)) != 0 || temps.count(key_of(f.place, parent, tmp)) != 0) {
        tmp += ".quillmar-tmp";
      }
    }
    if (record != nullptr && again == by_target.end()) {
      if (auto noted = record->note(*base, parent, tmp); !noted) {
        return discard(fail(NOT_RESTORED, target, noted.error()));
      }
    }
    if (auto written = write_temp_in(dir->second->get(), name, tmp, f.bytes); !written) {
      return discard(fail(NOT_RESTORED, target, written.error()));
    }
    if (again == by_target.end()) {
      temps.insert(key_of(f.place, parent, tmp));
      by_target.emplace(key, written.size());
      written.push_back(StagedFile{dir->second, name, tmp, target});
    }
  }
  return StagedFiles(std::move(written));
}

rt::Result<void> write_files(const std::vector<FileToWrite>& files, const std::optional<std::filesystem::path>& data_base,
                             const std::optional<std::filesystem::path>& install_base) {
  auto staged = stage_files(files, data_base, install_base);
  if (!staged) {
    return std::move(staged).error();
  }
  // Every file is written: only now is anything replaced.
  return staged->commit();
}

}  // namespace transfer
