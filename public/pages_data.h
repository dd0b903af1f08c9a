#pragma once
// The embedded bytes behind public/pages.h, generated at build time by
// public/tools/pages_gen into the build folder.

#include <string_view>

namespace pages::data {

struct Asset {
  std::string_view name;
  std::string_view bytes;
};

extern const std::string_view desktop_html;
extern const std::string_view mobile_html;
extern const Asset fonts[4];
extern const Asset icons[3];

}  // namespace pages::data
