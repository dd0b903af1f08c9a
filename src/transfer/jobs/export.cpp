/*
 * Builds the settings archive in two passes and saves it. First collect gathers each extension's
 * files into memory under a Budget, then a zip writer adds them behind the settings entry, and
 * save_download stores the result. An extension that fails in either pass is left out as a whole,
 * with the reason kept at its index and reported with the result. place_base decides where files
 * are read from, and the import uses it for writing back.
 */
#include "transfer/jobs/export.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "rt/beneath.h"
#include "rt/logging.h"
#include "rt/text.h"
#include "transfer/fail.h"
#include "transfer/files.h"
#include "transfer/names.h"
#include "transfer/jobs/save.h"

namespace transfer {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

rt::Error too_large() { return rt::Error(std::string(TOO_LARGE)); }

// Whether an import could write this relative path ("/" between parts);
// a file whose path it would refuse is left out with a warning.
bool carried(const std::string& rel, const std::filesystem::path& file) {
  if (acceptable_parts(rel)) {
    return true;
  }
  qlog::warn(TARGET, "読み込めない名前のため、書き出しません: {}", file.string());
  return false;
}

}  // namespace

std::optional<std::filesystem::path> place_base(Place place, const ext::TransferTarget& target) {
  if (place == Place::Install) {
    return target.folder;
  }
  // Only the data place depends on a configuration folder. For id "pen" it is "extensions/pen"
  // below that folder.
  auto config = settings::config_dir();
  if (!config) {
    return std::nullopt;
  }
  return *config / "extensions" / target.id;
}

rt::Json settings_entry(const settings::Settings& s, const std::vector<ext::TransferTarget>& targets) {
  rt::Json extensions = rt::Json::object();
  for (const auto& t : targets) {
    extensions[t.id] = rt::Json{{"enabled", t.enabled}, {"version", t.version}};
  }
  return rt::Json{{"app", APP_VERSION},
                  {"extensions", std::move(extensions)},
                  {"format", FORMAT},
                  {"quillmar", {{"highFps", s.high_fps}, {"penPressure", s.pen_pressure}, {"showCursor", s.show_cursor}}},
                  {"version", FORMAT_VERSION}};
}

namespace read_tree {

// root stays fixed through the recursion while folder descends, so root "presets" and file
// "presets/a/b.json" give "a/b.json". The budget is shared by all levels, and the first error ends
// the whole walk.
rt::Result<void> walk(const std::filesystem::path& root, const std::filesystem::path& folder,
                      std::vector<TreeFile>& out, Budget& budget) {
  Dir dir{::opendir(folder.c_str())};
  if (!dir) {
    return fail(UNREADABLE, folder, rt::Error(rt::os_text(errno)));
  }
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir.get());
    if (d == nullptr) {
      break;  // the end, or an entry that cannot be read: what was listed stands
    }
    const std::string name = d->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    const auto path = folder / name;
    unsigned char type = d->d_type;
    // Some file systems report no type here. lstat does not follow links, so a link to a folder
    // stays a link, and DT_LNK stands for whatever neither branch below takes.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        continue;
      }
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
    }
    if (type == DT_DIR) {
      if (auto st = walk(root, path, out, budget); !st) {
        return st;
      }
    } else if (type == DT_REG) {
      const std::string rel = path.lexically_relative(root).generic_string();
      if (!carried(rel, path)) {
        continue;
      }
      // Never more than the budget and one byte: a huge file is not read whole.
      auto bytes = rt::read_regular(path, budget.left, false);
      if (!bytes) {
        return fail(UNREADABLE, path, bytes.error());
      }
      // The extra byte is what reveals an oversized file: with 10 bytes left, a 50-byte file is
      // read as 11, and take refuses it.
      if (!budget.take(bytes->size())) {
        return too_large();
      }
      out.emplace_back(rel, std::move(*bytes));
    }
    // Links, pipes, sockets and devices are not carried.
  }
  return {};
}

}  // namespace read_tree

rt::Result<std::vector<zip::Entry>> collect(const ext::TransferTarget& target, Budget budget) {
  std::vector<zip::Entry> out;
  for (Place place : {Place::Data, Place::Install}) {
    auto base = place_base(place, target);
    if (!base) {
      continue;
    }
    const auto& items = place == Place::Data ? target.backup.data : target.backup.install;
    const std::string prefix = extension_prefix(target.id) + std::string(place_word(place)) + "/";
    for (const auto& item : items) {
      // The item as entries carry it: no empty or "." parts.
      std::string t = normalise_item(item);
      // The trailing slash decides: "presets/" is walked as a folder, "presets" is read as one
      // file. An item left empty would name the whole base folder, so it is dropped.
      const bool folder = t.ends_with('/');
      while (t.ends_with('/')) {
        t.pop_back();
      }
      if (t.empty()) {
        continue;
      }
      const auto f = *base / t;
      if (folder) {
        struct stat st {};
        // stat follows links, so the listed folder may itself be a link; walk skips only those
        // below it.
        if (::stat(f.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          continue;  // a missing folder, or a file, carries nothing
        }
        std::vector<TreeFile> files;
        if (auto st = read_tree::walk(f, f, files, budget); !st) {
          return std::move(st).error();
        }
        for (auto& [rel, bytes] : files) {
          // For id "pen" and item "presets/", data file "a.json" becomes
          // "extensions/pen/data/presets/a.json".
          out.push_back(zip::Entry{prefix + t + "/" + rel, std::move(bytes)});
        }
        continue;
      }
      if (!carried(t, f)) {
        continue;
      }
      auto bytes = rt::read_regular(f, budget.left, true);
      if (!bytes) {
        if (bytes.error().not_found()) {
          continue;
        }
        return fail(UNREADABLE, f, bytes.error());
      }
      if (!budget.take(bytes->size())) {
        return too_large();
      }
      out.push_back(zip::Entry{prefix + t, std::move(*bytes)});
    }
  }
  return out;
}

rt::Result<Exported> export_archive(const std::vector<ext::TransferTarget>& targets, const rt::Json& entry,
                                    const Limits& limits) {
  const std::string settings_text = rt::dump_pretty(entry);
  // Every extension's files first (within what the archive may carry), so
  // that the archive can be given all its room at once and is never copied.
  std::vector<std::vector<zip::Entry>> gathered(targets.size());
  std::vector<std::optional<std::string>> reasons(targets.size());
  // Clamped, as unsigned subtraction would wrap: 300 bytes of settings against a limit of 100
  // leave 0, not a huge number.
  std::uint64_t content_left = limits.content - std::min<std::uint64_t>(limits.content, settings_text.size());
  std::uint64_t bound = 22 + zip::Writer::bound(SETTINGS_ENTRY, settings_text.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // With 160 MiB per extension and 100 MiB of content left, this one gets 100 MiB. The
    // subtraction below therefore cannot go under zero.
    auto files = collect(targets[i], Budget{std::min(limits.extension, content_left)});
    if (!files) {
      reasons[i] = files.error().message;
      continue;
    }
    for (const auto& e : *files) {
      content_left -= e.bytes.size();
      bound += zip::Writer::bound(e.name, e.bytes.size());
    }
    gathered[i] = std::move(*files);
  }

  zip::Writer w;
  w.reserve(std::min<std::uint64_t>(bound, limits.archive + 1));
  (void)w.add(SETTINGS_ENTRY, settings_text);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    // Taken before the extension's first entry, so a rollback removes all of its entries and none
    // of an earlier extension's.
    const auto mark = w.mark();
    for (auto& e : gathered[i]) {
      // The count is tested before adding, the size after, when the entry's share is known. With a
      // limit of 3 entries and 2 present, one more goes in and the next is refused.
      const bool fits = w.count() < limits.entries && w.add(e.name, e.bytes) && w.size() <= limits.archive;
      // Freed file by file, also on a refusal, so the gathered bytes shrink while the archive
      // grows.
      std::string().swap(e.bytes);
      if (!fits) {
        w.rollback(mark);
        reasons[i] = std::string(TOO_LARGE);
        // Only this extension ends here; a later, smaller one may still fit.
        break;
      }
    }
    std::vector<zip::Entry>().swap(gathered[i]);
  }
  const auto archive = std::move(w).finish();
  auto saved = save_download(ARCHIVE_NAME, archive);
  if (!saved) {
    return std::move(saved).error();
  }
  Exported result{std::move(*saved), {}};
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (reasons[i]) {
      result.skipped.push_back(rt::Json{{"id", targets[i].id}, {"name", targets[i].name}, {"reason", *reasons[i]}});
    }
  }
  return result;
}

// A partial export still replies ok: true, with the left-out extensions in skipped. name stays
// null when path has no file name.
rt::Json export_reply(const rt::Result<Exported>& result) {
  if (!result) {
    return rt::Json{{"error", result.error().message}, {"ok", false}};
  }
  rt::Json name = nullptr;
  if (result->path.has_filename()) {
    name = result->path.filename().string();
  }
  return rt::Json{{"name", std::move(name)}, {"ok", true}, {"path", result->path.string()}, {"skipped", result->skipped}};
}

}  // namespace transfer
