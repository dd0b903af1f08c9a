/*
 * Reads the extension's id from the environment and builds its data path; when either is
 * unavailable the result is empty, and no folder is created here.
 */
#include "extensions/kit/host.h"

#include <cstdlib>

#include "platform/paths.h"
#include "rt/text.h"

namespace kit {

std::optional<std::string> ext_id() {
  const char* id = std::getenv("QUILLMAR_EXT_ID");
  if (id == nullptr || !rt::valid_utf8(id)) {
    return std::nullopt;
  }
  return std::string(id);
}

std::optional<std::filesystem::path> data_dir(std::string_view name) {
  auto base = platform::app_support_dir();
  if (!base) {
    return std::nullopt;
  }
  return *base / "Quillmar" / "extensions" / std::string(name);
}

}  // namespace kit
