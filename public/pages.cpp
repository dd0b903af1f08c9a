/*
 * Hands out the two pages whole and finds fonts and icons by an exact, case-sensitive scan of
 * their tables.
 */
#include "public/pages.h"

#include "public/pages_data.h"

namespace pages {

namespace {

// N comes from the table's type, so no length is passed that could disagree with it.
template <std::size_t N>
std::optional<std::string_view> find(const data::Asset (&assets)[N], std::string_view name) {
  for (const auto& a : assets) {
    if (a.name == name) {
      return a.bytes;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string_view desktop_page() { return data::desktop_html; }

std::string_view phone_page() { return data::mobile_html; }

std::optional<std::string_view> font(std::string_view name) { return find(data::fonts, name); }

std::optional<std::string_view> icon(std::string_view name) { return find(data::icons, name); }

}  // namespace pages
