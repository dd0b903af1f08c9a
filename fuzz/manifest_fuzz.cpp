// The manifest reader on arbitrary text, and the path rule on the paths a
// manifest names: a refusal is an error value, and an accepted path never
// leaves its base folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "ext/manifest.h"
#include "rt/logging.h"

namespace {

// A path accepted below `base` must stay there by its text alone.
void check_inside(std::string_view rel) {
  const std::filesystem::path base = "/base/folder";
  auto p = ext::manifest::inside(base, rel);
  if (!p) {
    return;
  }
  auto normal = p->lexically_normal();
  auto back = normal.lexically_relative(base);
  if (back.empty() || *back.begin() == ".." || p->string().find('\0') != std::string::npos) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qlog::install(qlog::Config{*qlog::Filter::parse("off"), false});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = ext::manifest::parse(text);
  if (m) {
    if (m->exe.linux_exe) {
      check_inside(*m->exe.linux_exe);
    }
    for (const auto* list : {&m->backup.data, &m->backup.install}) {
      for (const auto& item : *list) {
        check_inside(item);
      }
    }
    if (m->ui) {
      check_inside(m->ui->dir);
    }
  } else if (m.error().message.empty()) {
    std::abort();
  }
  check_inside(text);
  return 0;
}
