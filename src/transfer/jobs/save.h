#pragma once
// Saving a file into the user's Downloads folder under a free name.

#include <filesystem>
#include <string_view>

#include "rt/error.h"

namespace transfer {

inline constexpr std::string_view NO_FOLDER = "保存先のフォルダが分かりません";
inline constexpr std::string_view NOT_SAVED = "保存できませんでした";
// What a saved file and a Downloads folder made for it get, whatever the umask.
inline constexpr unsigned SAVED_MODE = 0600;
inline constexpr unsigned DOWNLOADS_MODE = 0755;

// Writes `bytes` into the Downloads folder as `name` (already cleaned), or as
// "stem (n).ext" with the first free n from 2 to 999 when the name is taken,
// and gives the path written (SAVED_MODE). Errors: NO_FOLDER, NOT_SAVED
// (details logged). Never replaces a file, and leaves no temporary file
// behind, killed on the way included (the file has no name until it is
// whole). Blocking; saves run one at a time, so two saves never choose the
// same name.
rt::Result<std::filesystem::path> save_download(std::string_view name, std::string_view bytes);

// The temporary name a save of `final_path` writes first.
std::filesystem::path save_temp_path(const std::filesystem::path& final_path);

}  // namespace transfer
