/*
 * Turns the folders that may hold extensions into a list of accepted ones, dropping a candidate at
 * its first fault. scan() walks the search folders in order and hands candidates to check(), which
 * reads manifest.json, has parse() build the record and then tests the id and the paths. parse()
 * does the UTF-8 and strict JSON passes and leaves the typed reading to Reader, which judges
 * presence and type only. inside() judges a path by its text, so no file has to exist for it.
 * Faults travel up as errors until scan() logs them and moves on to the next candidate.
 */
#include "ext/manifest.h"

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <system_error>

#include "ext/text.h"
#include "rt/files.h"
#include "rt/json_strict.h"
#include "rt/logging.h"
#include "rt/text.h"
#include "settings/settings.h"

namespace ext::manifest {

namespace {

constexpr std::string_view TARGET = "quillmar::ext";

// Reads the records of a manifest the way a derived record reader does: the
// first fault wins, every message ends with the position.
class Reader {
 public:
  // The text and the parsed value are held without a copy, so both must outlive the Reader;
  // parse() uses it as a temporary within one expression. The end position is worked out once here
  // because the type and missing-field messages share it.
  Reader(std::string_view text, const rt::StrictJson& json)
      : text_(text), json_(json), at_end_(rt::text_position(text, json.end)) {}

  rt::Result<Manifest> manifest() {
    static constexpr std::initializer_list<std::string_view> fields = {"id",  "name", "names",  "version",
                                                                       "enabledByDefault", "exe", "ui", "backup"};
    const rt::Json& v = json_.value;
    // Duplicates are looked for before a value is read, so {"id": 1, "id": "a"} is reported as a
    // duplicate field and not as a wrong type. Keys outside `fields` are passed over: an unknown
    // member is no fault.
    if (auto e = record(v, rt::Json::json_pointer(), "struct Manifest", fields)) {
      return *e;
    }
    Manifest m;
    if (auto e = required_text(v, "id", m.id)) return *e;
    if (auto e = required_text(v, "name", m.name)) return *e;
    // "names", "version" and "enabledByDefault" may be left out, but null is not the same as
    // leaving them out: it fails their type tests.
    if (auto it = v.find("names"); it != v.end()) {
      if (!it->is_object()) {
        return wrong(*it, "a map");
      }
      for (const auto& [lang, text] : it->items()) {
        if (!text.is_string()) {
          return wrong(text, "a string");
        }
        m.names[lang] = text.get<std::string>();
      }
    }
    if (auto it = v.find("version"); it != v.end()) {
      if (!it->is_string()) return wrong(*it, "a string");
      m.version = it->get<std::string>();
    }
    if (auto it = v.find("enabledByDefault"); it != v.end()) {
      if (!it->is_boolean()) return wrong(*it, "a boolean");
      m.enabled_by_default = it->get<bool>();
    }
    auto exe = v.find("exe");
    // The member itself is required, yet what it holds is optional: "exe": {} is accepted and
    // leaves all three paths unset.
    if (exe == v.end()) {
      return missing("exe");
    }
    if (auto e = exe_paths(*exe, m.exe)) return *e;
    // Null counts as absent here, unlike for "backup" below, where record() refuses it.
    if (auto it = v.find("ui"); it != v.end() && !it->is_null()) {
      Ui ui;
      if (auto e = read_ui(*it, ui)) return *e;
      m.ui = std::move(ui);
    }
    if (auto it = v.find("backup"); it != v.end()) {
      if (auto e = read_backup(*it, m.backup)) return *e;
    }
    return m;
  }

 private:
  using Fault = std::optional<rt::Error>;

  rt::Error at_end(std::string msg) const { return rt::Error(std::move(msg) + at_end_); }
  rt::Error wrong(const rt::Json& v, std::string_view expected) const {
    return at_end("invalid type: " + rt::describe_value(v) + ", expected " + std::string(expected));
  }
  rt::Error missing(std::string_view field) const { return at_end("missing field `" + std::string(field) + "`"); }

  // The value must be an object; a known field given twice is refused.
  Fault record(const rt::Json& v, const rt::Json::json_pointer& where, std::string_view name,
               std::initializer_list<std::string_view> fields) const {
    if (!v.is_object()) {
      return wrong(v, name);
    }
    // Comparing the object's pointer as well keeps equal names at different depths apart: a
    // repeated "settings" is a fault only inside /ui. The message gives the position of the
    // repeated field, not the end of the text.
    for (const auto& d : json_.duplicates) {
      if (d.object == where && std::find(fields.begin(), fields.end(), d.key) != fields.end()) {
        return rt::Error("duplicate field `" + d.key + "`" + rt::text_position(text_, d.offset));
      }
    }
    return std::nullopt;
  }

  Fault required_text(const rt::Json& obj, const char* key, std::string& out) const {
    auto it = obj.find(key);
    if (it == obj.end()) return missing(key);
    if (!it->is_string()) return wrong(*it, "a string");
    out = it->get<std::string>();
    return std::nullopt;
  }

  // Absent and null both leave `out` untouched, so it stays unset in the fresh record the callers
  // fill.
  Fault optional_text(const rt::Json& obj, const char* key, std::optional<std::string>& out) const {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) return wrong(*it, "a string");
    out = it->get<std::string>();
    return std::nullopt;
  }

  Fault exe_paths(const rt::Json& v, ExePaths& out) const {
    if (auto e = record(v, rt::Json::json_pointer("/exe"), "struct ExePaths", {"linux", "macos", "windows"})) return e;
    if (auto e = optional_text(v, "linux", out.linux_exe)) return e;
    if (auto e = optional_text(v, "macos", out.macos)) return e;
    return optional_text(v, "windows", out.windows);
  }

  Fault read_ui(const rt::Json& v, Ui& out) const {
    if (auto e = record(v, rt::Json::json_pointer("/ui"), "struct Ui",
                        {"dir", "settings", "settingsSize", "panel", "panelVideo"})) {
      return e;
    }
    if (auto e = required_text(v, "dir", out.dir)) return e;
    if (auto e = optional_text(v, "settings", out.settings)) return e;
    // Once a size is given, both width and height are required, and the local Size reaches `out`
    // only after both were read. Whole numbers pass too: 640 becomes 640.0.
    if (auto it = v.find("settingsSize"); it != v.end() && !it->is_null()) {
      if (auto e = record(*it, rt::Json::json_pointer("/ui/settingsSize"), "struct Size", {"width", "height"})) {
        return e;
      }
      Size size;
      for (auto [key, slot] : {std::pair{"width", &size.width}, std::pair{"height", &size.height}}) {
        auto f = it->find(key);
        if (f == it->end()) return missing(key);
        if (!f->is_number()) return wrong(*f, "f64");
        *slot = f->get<double>();
      }
      out.settings_size = size;
    }
    if (auto e = optional_text(v, "panel", out.panel)) return e;
    if (auto it = v.find("panelVideo"); it != v.end()) {
      if (!it->is_boolean()) return wrong(*it, "a boolean");
      out.panel_video = it->get<bool>();
    }
    return std::nullopt;
  }

  Fault read_backup(const rt::Json& v, Backup& out) const {
    if (auto e = record(v, rt::Json::json_pointer("/backup"), "struct Backup", {"data", "install"})) return e;
    // Each key is paired with the list it fills, so both go through the same checks. A list left
    // out stays empty; a single item that is no string refuses the whole manifest.
    for (auto [key, list] : {std::pair{"data", &out.data}, std::pair{"install", &out.install}}) {
      auto it = v.find(key);
      if (it == v.end()) continue;
      if (!it->is_array()) return wrong(*it, "a sequence");
      for (const auto& item : *it) {
        if (!item.is_string()) return wrong(item, "a string");
        list->push_back(item.get<std::string>());
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  const rt::StrictJson& json_;
  std::string at_end_;
};

rt::Result<std::string> read_manifest_text(const std::filesystem::path& file) {
  auto text = rt::read_file(file, rt::MANIFEST_LIMIT);
  if (!text) {
    // A not-found error is replaced by the plain ENOENT one; other failures are passed on as
    // read_file gave them.
    if (text.error().not_found()) {
      return rt::sys_error(ENOENT);
    }
    return text.error();
  }
  return text;
}

// Steps 3 to 9 for one candidate folder.
rt::Result<Found> check(const std::filesystem::path& folder, const std::string& folder_name) {
  auto text = read_manifest_text(folder / "manifest.json");
  if (!text) {
    return std::move(text).error();
  }
  auto m = parse(*text);
  if (!m) {
    return std::move(m).error();
  }
  if (!valid_id(m->id)) {
    return rt::errorf("ID は英小文字・数字・- だけにしてください: {}", debug_quote(m->id));
  }
  // The comparison is byte for byte, so id "clock" in a folder "Clock" is refused. The id has
  // passed valid_id() by now, which is why the message can show it without quoting.
  if (!rt::valid_utf8(folder_name) || folder_name != m->id) {
    return rt::errorf("フォルダ名と ID（{}）が違います", m->id);
  }
  Found f;
  f.folder = folder;
  if (m->exe.linux_exe) {
    auto exe = inside(folder, *m->exe.linux_exe);
    if (!exe) {
      return std::move(exe).error();
    }
    // A missing executable does not refuse the extension, it is only flagged. With the error_code
    // a file system error does not throw; it makes the test false, so it counts as missing too.
    std::error_code ec;
    f.exe_missing = !std::filesystem::is_regular_file(*exe, ec);
    f.exe = std::move(*exe);
  }
  if (m->ui) {
    auto dir = inside(folder, m->ui->dir);
    if (!dir) {
      return std::move(dir).error();
    }
    // Page paths are relative to the page folder, hence *dir as the base. The joined paths are
    // dropped: only the verdict is needed, and the manifest keeps the text as written.
    for (const auto* page : {&m->ui->settings, &m->ui->panel}) {
      if (*page) {
        if (auto ok = inside(*dir, **page); !ok) {
          return std::move(ok).error();
        }
      }
    }
    f.ui_dir = std::move(*dir);
  }
  for (const auto* list : {&m->backup.data, &m->backup.install}) {
    // The slashes come off a copy: "data/" is checked as "data" while the manifest keeps "data/".
    // The extension folder can serve as the base for both lists because the joined result is not
    // used.
    for (std::string item : *list) {
      while (!item.empty() && item.back() == '/') {
        item.pop_back();
      }
      if (auto ok = inside(folder, item); !ok) {
        return std::move(ok).error();
      }
    }
  }
  // Moved last, since the checks above still read from m.
  f.manifest = std::move(*m);
  return f;
}

}  // namespace

rt::Result<Manifest> parse(std::string_view text) {
  // This is the one fault reported without a position; syntax faults below carry the offset where
  // parsing failed.
  if (!rt::valid_utf8(text)) {
    return rt::Error("stream did not contain valid UTF-8");
  }
  auto parsed = rt::parse_strict_detailed(text);
  if (const auto* f = std::get_if<rt::StrictFailure>(&parsed)) {
    return rt::Error(f->description + rt::text_position(text, f->offset));
  }
  return Reader(text, std::get<rt::StrictJson>(parsed)).manifest();
}

bool valid_id(std::string_view id) {
  // The length is in bytes, which equals characters for an accepted id. As neither "." nor "/" is
  // allowed, such an id is a single plain path component.
  if (id.empty() || id.size() > 64) {
    return false;
  }
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

rt::Result<std::filesystem::path> inside(const std::filesystem::path& base, std::string_view rel) {
  auto refuse = [&] { return rt::errorf("フォルダの中の相対パスにしてください: {}", debug_quote(rel)); };
  // A leading slash has to be refused before the join at the end: appending an absolute path to
  // `base` would replace `base` altogether.
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) {
    return refuse();
  }
  // Parts are compared whole: "a/../b" is refused at its second part, while "..a" passes, and so
  // does "a/./b", where "." is not first. For "ui/" the second round starts at 3, equal to the
  // size, and takes an empty last part, which is accepted.
  std::size_t start = 0;
  bool first = true;
  while (start <= rel.size()) {
    auto slash = rel.find('/', start);
    auto part = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == ".." || (first && part == ".")) {
      return refuse();
    }
    first = false;
    if (slash == std::string_view::npos) {
      break;
    }
    start = slash + 1;
  }
  return base / std::filesystem::path(std::string(rel));
}

std::vector<std::filesystem::path> search_folders() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // On Linux this link names the running executable; if it cannot be read, only this folder is
  // left out. The order of the pushes is a priority, because scan() keeps the first extension it
  // finds with an id.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    out.push_back(exe.parent_path() / "extensions");
  }
  if (auto dir = settings::config_dir()) {
    out.push_back(*dir / "extensions");
  }
  return out;
}

std::vector<Found> scan(const std::vector<std::filesystem::path>& folders) {
  std::vector<Found> found;
  // Captures `found` by reference, so it also sees what this scan has added so far.
  auto known = [&](std::string_view id) {
    return std::any_of(found.begin(), found.end(), [&](const Found& f) { return f.manifest.id == id; });
  };
  for (const auto& folder : folders) {
    // A folder that cannot be opened, for example because it does not exist, is passed over
    // without a log line.
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) {
      continue;
    }
    // If advancing fails, the walk of this folder ends, but the extensions already accepted stay.
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) {
        break;
      }
      const std::string name = it->path().filename().string();
      const auto candidate = folder / name;
      // Shared by both tests below. When exists() cannot tell, it sets the code and the candidate
      // goes on to check(), so the trouble is logged instead of being taken for a data folder.
      std::error_code sec;
      if (!std::filesystem::is_directory(candidate, sec)) {
        continue;
      }
      // An extension found beside the application keeps its data in a folder
      // of its id here: that folder is no extension of its own.
      if (known(name) && !std::filesystem::exists(candidate / "manifest.json", sec) && !sec) {
        continue;
      }
      auto f = check(candidate, name);
      if (!f) {
        qlog::warn(TARGET, "拡張機能を読み込めません（{}）: {:#}", candidate.string(), f.error());
        continue;
      }
      // check() ties the id to the folder's name, so a repeat comes from a later item of
      // `folders`, and the earlier extension stays.
      if (known(f->manifest.id)) {
        qlog::warn(TARGET, "拡張機能 {} は先に見つけたものを使います（{}）", f->manifest.id, candidate.string());
        continue;
      }
      found.push_back(std::move(*f));
    }
  }
  return found;
}

std::vector<Found> scan() { return scan(search_folders()); }

}  // namespace ext::manifest
