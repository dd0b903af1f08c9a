/*
 * Reads, checks and rewrites settings.json as a whole. Settings::update holds one process-wide
 * mutex while it reads the file, lets the caller alter the result and saves it. Reading keeps a
 * missing file, which means defaults, apart from one that cannot be read or parsed, which gives
 * nothing; update relies on that difference to put such a file aside before it writes a new one.
 */
#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/paths.h"
#include "rt/files.h"
#include "rt/json_strict.h"
#include "rt/logging.h"
#include "rt/text.h"

namespace settings {

namespace {

constexpr std::string_view TARGET = "quillmar::settings";

// Built on first use, which C++ makes thread-safe. It orders updates within this process, not
// against another one.
std::mutex& update_lock() {
  static std::mutex lock;  // Settings::update::LOCK
  return lock;
}

std::string_view strip_boms(std::string_view s) {
  static constexpr std::string_view bom = "\xEF\xBB\xBF";
  // substr shortens at the end of the text, so input under three bytes simply fails to match.
  // Several marks in a row are all dropped.
  while (s.substr(0, bom.size()) == bom) {
    s.remove_prefix(bom.size());
  }
  return s;
}

void warn_save(const std::filesystem::path& file, const std::string& err) {
  qlog::warn(TARGET, "設定を保存できませんでした（{}）: {}", file.string(), err);
}

}  // namespace

std::optional<std::filesystem::path> config_dir() {
  auto base = platform::app_support_dir();
  if (!base) {
    return std::nullopt;
  }
  return *base / "Quillmar";
}

rt::Result<std::filesystem::path> ensure_config_dir() {
  auto dir = config_dir();
  if (!dir) {
    return rt::Error("no configuration folder (neither XDG_CONFIG_HOME nor HOME is set)");
  }
  if (auto st = rt::create_private_dirs(*dir); !st) {
    return std::move(st).error();
  }
  return *dir;
}

std::optional<Settings> Settings::parse(std::string_view text) {
  text = strip_boms(text);
  if (!rt::valid_utf8(text)) {
    return std::nullopt;
  }
  auto parsed = rt::parse_strict(text);
  if (!parsed || !parsed->value.is_object()) {
    return std::nullopt;
  }
  const rt::Json& v = parsed->value;
  std::map<std::string, std::vector<std::string>> ext_dups;
  // A repeated known key at the top level refuses the file. A repeat directly inside an entry such
  // as "/extensions/a" is filed under "a" for ExtSettings::from_json to judge; repeats elsewhere
  // are let through.
  for (const auto& d : parsed->duplicates) {
    if (d.object.empty()) {
      if (d.key == "showCursor" || d.key == "penPressure" || d.key == "highFps" || d.key == "lastMobileIp" ||
          d.key == "extensions") {
        return std::nullopt;
      }
    } else if (d.object.parent_pointer().to_string() == "/extensions") {
      ext_dups[d.object.back()].push_back(d.key);
    }
  }
  Settings s;
  // A missing key keeps the default already in `out`; a value of another type, null included,
  // makes parse refuse the whole file.
  auto read_bool = [&](const char* key, bool& out) {
    auto it = v.find(key);
    if (it == v.end()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  if (!read_bool("showCursor", s.show_cursor) || !read_bool("penPressure", s.pen_pressure) ||
      !read_bool("highFps", s.high_fps)) {
    return std::nullopt;
  }
  if (auto it = v.find("lastMobileIp"); it != v.end()) {
    if (it->is_string()) {
      s.last_mobile_ip = it->get<std::string>();
    } else if (!it->is_null()) {
      return std::nullopt;
    }
  }
  if (auto it = v.find("extensions"); it != v.end()) {
    if (!it->is_object()) {
      return std::nullopt;
    }
    for (const auto& [id, entry] : it->items()) {
      // For an entry without repeats, ext_dups[id] creates an empty list. One bad entry refuses
      // the file, so a later save cannot silently drop it.
      auto es = ExtSettings::from_json(entry, ext_dups[id]);
      if (!es) {
        return std::nullopt;
      }
      s.extensions[id] = std::move(*es);
    }
  }
  return s;
}

std::string Settings::serialize() const {
  // The ordered type keeps insertion order, so the fields are written in the order set here.
  nlohmann::ordered_json out;
  out["showCursor"] = show_cursor;
  out["penPressure"] = pen_pressure;
  out["highFps"] = high_fps;
  if (last_mobile_ip) {
    out["lastMobileIp"] = *last_mobile_ip;
  }
  if (!extensions.empty()) {
    nlohmann::ordered_json exts = nlohmann::ordered_json::object();
    for (const auto& [id, e] : extensions) {
      nlohmann::ordered_json entry = nlohmann::ordered_json::object();
      if (e.enabled) {
        entry["enabled"] = *e.enabled;
      }
      if (!e.config.is_null()) {
        // Re-parse keeps the config's sorted key order inside the ordered value.
        entry["config"] = nlohmann::ordered_json::parse(rt::dump(e.config));
      }
      exts[id] = std::move(entry);
    }
    out["extensions"] = std::move(exts);
  }
  // With `replace`, invalid UTF-8 in a string is written as U+FFFD; the default handler would
  // throw in the middle of a save.
  return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<Settings> Settings::read() {
  auto dir = config_dir();
  if (!dir) {
    return Settings{};
  }
  auto text = rt::read_file(*dir / "settings.json", rt::SETTINGS_FILE_LIMIT);
  if (!text) {
    if (text.error().not_found()) {
      return Settings{};
    }
    return std::nullopt;
  }
  return parse(*text);
}

// An unreadable file looks like defaults here. update uses read() instead, since saving this
// result would overwrite the user's settings.
Settings Settings::load() { return read().value_or(Settings{}); }

rt::Result<void> Settings::save() const {
  auto dir = config_dir();
  if (!dir) {
    return {};
  }
  auto file = *dir / "settings.json";
  rt::Result<void> st = rt::create_private_dirs(*dir);
  // The write is tried only once the folder exists; either failure ends in the same report below.
  if (st) {
    st = rt::write_file_atomic(file, serialize(), 0600);
  }
  if (!st) {
    warn_save(file, st.error().chain());
    return rt::Error(fmt::format("設定を保存できませんでした（{}）", file.string()), std::move(st).error());
  }
  return {};
}

namespace {

// The unreadable file kept as `broken`: copied when it is a file we can
// read, else moved there as it is (a FIFO, a device, a link, a file past the
// limit hold nothing we could read, and moving loses none of it). A folder
// in its place is left alone, and the copy that fails says so.
rt::Result<void> keep_aside(const std::filesystem::path& file, const std::filesystem::path& broken) {
  struct stat st {};
  const bool there = ::lstat(file.c_str(), &st) == 0;
  // `st` starts zeroed, so after a failed lstat this is false. lstat does not follow links, so a
  // link counts as no regular file and is moved itself.
  const bool readable = S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= rt::SETTINGS_FILE_LIMIT;
  // A missing file takes the copy path too, and the copy's result is returned.
  if (!there || readable || S_ISDIR(st.st_mode)) {
    return rt::copy_file_atomic(file, broken, rt::SETTINGS_FILE_LIMIT);
  }
  // rename replaces a `broken` left by an earlier run.
  if (::rename(file.c_str(), broken.c_str()) != 0) {
    return rt::os_error("rename " + file.string(), errno);
  }
  return {};
}

}  // namespace

rt::Result<void> Settings::update(const std::function<void(Settings&)>& change) {
  std::lock_guard lk(update_lock());
  auto current = read();
  // read() gives defaults when there is no folder, so this branch means it found one.
  if (!current) {
    auto dir = config_dir();
    auto file = *dir / "settings.json";
    auto broken = *dir / "settings.json.broken";
    qlog::warn(TARGET, "設定を読めないため、{} に残して作り直します", broken.string());
    if (auto st = keep_aside(file, broken); !st) {
      // Without the copy the unreadable file is the only record of the user's
      // settings: leave it in place rather than overwrite it.
      qlog::warn(TARGET, "設定ファイルの控えを作れないため、{} をそのまま残します: {}", file.string(), st.error().chain());
      return rt::Error(fmt::format("設定ファイルの控えを作れないため、{} をそのまま残します", file.string()),
                       std::move(st).error());
    }
    current = Settings{};
  }
  // Runs with the lock held: `change` must not call update itself, because std::mutex is not
  // recursive. If it throws, nothing is saved.
  change(*current);
  return current->save();
}

void remove_leftovers() {
  auto dir = config_dir();
  if (!dir) {
    return;
  }
  for (const char* name : {"settings.json.tmp", "access_key.tmp"}) {
    ::unlink((*dir / name).c_str());
  }
}

rt::Result<void> save_ext_config(const std::string& id, const rt::Json& config) {
  // Measured before the lock is taken or the file read. Exactly 1048576 bytes still pass.
  if (rt::dump(config).size() > EXT_CONFIG_LIMIT) {
    return rt::Error(std::string(EXT_CONFIG_TOO_LARGE), rt::errno_code(EFBIG));
  }
  // An id not yet in the map gets a new entry with `enabled` unset. A null config is left out by
  // serialize, while the entry and its flag stay.
  return Settings::update([&](Settings& s) { s.extensions[id].config = config; });
}

}  // namespace settings
