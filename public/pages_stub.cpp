/*
 * Answers the calls of public/pages.h with two minimal inline pages and no fonts or icons, needing
 * no generated data. It defines the same functions as public/pages.cpp, so a program links one or
 * the other.
 */
#include "public/pages.h"

namespace pages {

std::string_view desktop_page() {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillmar</title></head>"
         "<body><script>const KEY=\"%%QUILLMAR_KEY%%\";const LANG0=\"%%QUILLMAR_LANG%%\";"
         "const OS=\"%%QUILLMAR_OS%%\";</script></body></html>";
}

// Has no language placeholder, unlike the desktop page.
std::string_view phone_page() {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quillmar</title></head>"
         "<body><script>const KEY=\"%%QUILLMAR_KEY%%\";const OS=\"%%QUILLMAR_OS%%\";</script></body></html>";
}

std::optional<std::string_view> font(std::string_view) { return std::nullopt; }
std::optional<std::string_view> icon(std::string_view) { return std::nullopt; }

}  // namespace pages
