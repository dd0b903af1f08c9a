#include "extensions/quillpad/src/config.h"

#include <system_error>

#include <fmt/format.h>

#include "extensions/kit/host.h"
#include "rt/files.h"

namespace quillpad {

namespace fs = std::filesystem;

std::optional<fs::path> data_dir() { return kit::data_dir("quillpad"); }

std::optional<fs::path> config_path(const std::optional<fs::path>& dir) {
  if (!dir) {
    return std::nullopt;
  }
  return *dir / "config.json";
}

rt::Json load_config(const std::optional<fs::path>& dir, const rt::Json& carried, const Report& report) {
  const auto path = config_path(dir);
  if (!path) {
    return nullptr;
  }
  auto text = rt::read_file(*path, rt::CONFIG_FILE_LIMIT);
  if (!text) {
    if (!text.error().not_found()) {
      report(fmt::format("設定を読めません（{}）: {}", path->string(), text.error().message));
      return nullptr;
    }
    if (carried.is_null()) {
      return nullptr;
    }
    if (auto failed = save_config(dir, carried)) {
      report(fmt::format("設定を引き継げません: {}", *failed));
    } else {
      report(fmt::format("Quillmar の settings.json の設定を {} に引き継ぎました", path->string()));
    }
    return carried;
  }
  try {
    return rt::Json::parse(*text);
  } catch (const rt::Json::exception& e) {
    report(fmt::format("設定を読めません（{}）: {}", path->string(), e.what()));
    return nullptr;
  }
}

std::optional<std::string> save_config(const std::optional<fs::path>& dir, const rt::Json& value) {
  const auto path = config_path(dir);
  if (!path) {
    return std::string("設定の置き場所が分かりません");
  }
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) {
    return fmt::format("設定のフォルダを作れません（{}）", ec.message());
  }
  // A leftover config.json.tmp (or a link put there) is removed first, and the
  // new one is created exclusively without following links.
  if (auto st = rt::write_file_atomic(*path, rt::dump_pretty(value), rt::default_file_mode()); !st) {
    return fmt::format("設定を保存できません（{}）", st.error().message);
  }
  return std::nullopt;
}

}  // namespace quillpad
