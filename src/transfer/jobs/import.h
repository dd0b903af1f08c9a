#pragma once
// The settings import, as far as it decides and writes: an uploaded archive
// checked, what it asks for (the three switches, each installed
// extension's files and on/off state) found before anything is changed,
// and the files written all or nothing across the archive. The route
// applies the rest: the switches, the stops and starts, the phones.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ext/extensions.h"
#include "rt/json.h"
#include "transfer/restore.h"

namespace transfer {

inline constexpr std::string_view NOT_SETTINGS = "Quillmar の設定のファイルではありません";
inline constexpr std::string_view NEWER_VERSION = "新しい版の Quillmar で書き出したファイルです。Quillmar を更新してください";
inline constexpr std::string_view NOT_INSTALLED = "この PC には入っていません";
inline constexpr std::string_view NOT_SWITCHED = "有効にできませんでした";

// The display switches the settings entry sets (each only when it is a boolean).
struct ImportSwitches {
  std::optional<bool> show_cursor;
  std::optional<bool> pen_pressure;
  std::optional<bool> high_fps;
};

// One extension the archive names.
struct ExtensionImport {
  std::string id;
  bool installed = false;  // not installed: skipped with NOT_INSTALLED, nothing else
  std::string name;
  std::vector<FileToWrite> files;
  std::optional<std::filesystem::path> data_base;
  std::filesystem::path install_base;
  std::optional<bool> enabled;  // the on/off state it asks for, when it differs from now
};

struct ImportPlan {
  // The reply when the import is refused as a whole, nothing being changed:
  // {"error", "ok": false}, with "skipped" when it is an extension's part.
  rt::Json refusal;
  ImportSwitches switches;
  std::vector<ExtensionImport> extensions;  // in ascending order of their ids
};

// Reads the archive `body` (released as soon as it is read) and decides what
// the import does for the extensions installed here (`targets`). An
// installed extension's part that is refused (an entry its backup lists do
// not allow, a configuration that is no JSON) refuses the whole import.
// Blocking: it inflates the archive.
ImportPlan plan_import(std::string body, const std::vector<ext::TransferTarget>& targets);

// {"error", "ok": false, "skipped"} for the extensions of `failed` ({"id",
// "name", "reason"}), the first one's reason as the error.
rt::Json refused_parts(rt::Json failed);

// What writing an import's files gave.
struct ImportWritten {
  rt::Json refusal;  // null, or refused_parts(): no file of any extension was replaced
  std::map<std::string, std::string> errors;  // by id: a rename that failed after the others were staged
};

// Writes the files of every installed extension of `plan`, all or nothing
// across the archive: each extension's files are written beside their
// targets, and only when every extension's are does any replace a file.
// Blocking.
ImportWritten write_import(const ImportPlan& plan);

// Removes the temporary files an import killed while it wrote them left
// (the next write_import does so too). Blocking.
void remove_import_leftovers();

}  // namespace transfer
