#pragma once
// What an extension learns of its host at start: whether the host started it
// (its id in QUILLMAR_EXT_ID), its data folder and the mode its files get.
// The lines it reads nest at most rt::PEER_DEPTH.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>


namespace kit {

// The id the host gave the process, when it is set and UTF-8; nothing when
// the program was not started by the host.
std::optional<std::string> ext_id();

// <app support>/Quillmar/extensions/<name>, or none without an app support
// folder.
std::optional<std::filesystem::path> data_dir(std::string_view name);

}  // namespace kit
