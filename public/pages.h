#pragma once
// The web assets built into the program: the two pages (with their
// %%QUILLMAR_...%% placeholders still in), the fonts and the icons.

#include <optional>
#include <string_view>

namespace pages {

std::string_view desktop_page();
std::string_view phone_page();

// By exact file name ("plex-sans-400.woff2", "180.png"); nothing otherwise.
std::optional<std::string_view> font(std::string_view name);
std::optional<std::string_view> icon(std::string_view name);

}  // namespace pages
