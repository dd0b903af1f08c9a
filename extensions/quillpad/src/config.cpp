#include "extensions/quillpad/src/config.h"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

#include "extensions/kit/host.h"
#include "rt/files.h"

namespace quillpad {

namespace fs = std::filesystem;

namespace {

// The file's configuration, or why it cannot be read ("not found" when missing).
rt::Result<rt::Json> read_config(const fs::path& path) {
  auto text = rt::read_file(path, rt::CONFIG_FILE_LIMIT);
  if (!text) {
    return std::move(text).error();
  }
  try {
    return rt::Json::parse(*text);
  } catch (const rt::Json::exception& e) {
    return rt::Error(e.what());
  }
}

// Keeps a config.json that is there but cannot be read, before a save
// replaces it. A link, FIFO or device holds nothing of ours to keep: the
// rename replaces it, never what it points at.
rt::Result<std::optional<fs::path>> keep_if_unreadable(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || read_config(path)) {
    return std::optional<fs::path>();
  }
  const fs::path broken = broken_copy_path(path);
  if (auto st = rt::copy_file_atomic(path, broken); !st) {
    return rt::Error(fmt::format("設定を保存できません（{} の控えを作れません: {}）", path.filename().string(),
                                 st.error().message));
  }
  return std::optional<fs::path>(broken);
}

}  // namespace

std::optional<fs::path> data_dir() { return kit::data_dir("quillpad"); }

std::optional<fs::path> config_path(const std::optional<fs::path>& dir) {
  if (!dir) {
    return std::nullopt;
  }
  return *dir / "config.json";
}

fs::path broken_copy_path(const fs::path& config) {
  fs::path broken = config;
  broken += ".broken";
  return broken;
}

LoadedConfig load_config(const std::optional<fs::path>& dir, const rt::Json& carried, const Report& report) {
  const auto path = config_path(dir);
  if (!path) {
    return {};
  }
  auto read = read_config(*path);
  if (read) {
    return {std::move(*read), std::nullopt};
  }
  if (!read.error().not_found()) {
    report(fmt::format("設定を読めません（{}）: {}", path->string(), read.error().message));
    return {nullptr, read.error().message};
  }
  if (carried.is_null()) {
    return {};
  }
  if (auto saved = save_config(dir, carried); !saved) {
    report(fmt::format("設定を引き継げません: {}", saved.error().message));
  } else {
    report(fmt::format("Quillmar の settings.json の設定を {} に引き継ぎました", path->string()));
  }
  return {carried, std::nullopt};
}

rt::Result<Saved> save_config(const std::optional<fs::path>& dir, const rt::Json& value) {
  const auto path = config_path(dir);
  if (!path) {
    return rt::Error("設定の置き場所が分かりません");
  }
  if (auto made = rt::create_private_dirs(*dir); !made) {
    return rt::Error(fmt::format("設定のフォルダを作れません（{}）", made.error().chain()));
  }
  auto kept = keep_if_unreadable(*path);
  if (!kept) {
    return std::move(kept).error();
  }
  // A leftover config.json.tmp (or a link put there) is removed first, and the
  // new one is created exclusively without following links, the user's alone
  // whatever the umask.
  if (auto st = rt::write_file_atomic(*path, rt::dump_pretty(value), 0600); !st) {
    return rt::Error(fmt::format("設定を保存できません（{}）", st.error().message));
  }
  return Saved{*kept};
}

}  // namespace quillpad
