#include "extensions/kit/host.h"

#include <cstdlib>
#include <fstream>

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

unsigned default_file_mode() {
  unsigned mask = 022;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Umask:", 0) == 0) {
      mask = static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
      break;
    }
  }
  return 0666u & ~mask;
}

}  // namespace kit
