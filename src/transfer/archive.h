#pragma once
// The settings archive's fixed names: the file, its settings entry, the
// format words, and the two places extension files come from and go back to.

#include <cstdint>
#include <string>
#include <string_view>

namespace transfer {

inline constexpr std::string_view ARCHIVE_NAME = "Quillmar-settings.zip";
inline constexpr std::string_view SETTINGS_ENTRY = "quillmar.json";
// A settings entry is a few hundred bytes; a larger one is no settings entry
// and is never read.
inline constexpr std::uint64_t SETTINGS_ENTRY_LIMIT = 1024 * 1024;
inline constexpr std::string_view FORMAT = "quillmar-settings";
inline constexpr std::string_view APP_VERSION = "2.0.0";
inline constexpr int FORMAT_VERSION = 1;

inline constexpr std::uint64_t EXTENSION_LIMIT = 160ull * 1024 * 1024;  // carried per extension, either way
inline constexpr std::uint64_t ARCHIVE_LIMIT = 256ull * 1024 * 1024;    // what an import accepts

// Data: the extension's folder in the configuration folder; Install: the
// extension's own folder.
enum class Place { Data, Install };

// "data" or "install", as entry names carry it.
std::string_view place_word(Place p);

// "extensions/<id>/": where an extension's entries begin.
std::string extension_prefix(std::string_view id);

}  // namespace transfer
