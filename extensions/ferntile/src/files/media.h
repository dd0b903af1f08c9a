#pragma once
// The panel's pictures and sounds: two folders beside the executable
// (ui/img/, served with the pages, and sounds/), files named after their
// content, referred to from the configuration as "img/<name>" and
// "sounds/<name>".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/kit/channel.h"
#include "rt/error.h"
#include "rt/json.h"

namespace ferntile::files {

using rt::Json;

enum class MediaKind { Image, Sound };

struct KindInfo {
  std::string_view prefix;  // "img/", "sounds/"
  std::vector<std::string_view> extensions;
  std::uint64_t limit;  // bytes
  int limit_mb;
  std::string_view wrong_extension;  // the refusal text for another extension
};
const KindInfo& info(MediaKind kind);

// The folder of the running executable (none when it cannot be found).
std::optional<std::filesystem::path> exe_dir();

// ui/img or sounds beside the executable.
std::optional<std::filesystem::path> media_dir(MediaKind kind);

// Exactly 16 hexadecimal digits, ".", one of the kind's extensions (lower case).
bool media_kind(std::string_view name, MediaKind kind);

// 64-bit FNV-1a of the bytes as 16 lower-case hexadecimal digits, ".", the
// extension ("jpeg" written "jpg").
std::string content_name(std::string_view bytes, std::string_view extension);

// Stores the bytes under their content name (nothing is written when that
// file exists) and gives the reference, or a text for the user. The file
// appears whole or not at all: it is written to a temporary file first.
rt::Result<std::string> save_media(std::string_view bytes, std::string_view extension, MediaKind kind);

// Every string in the value that is a media reference, in walk order.
std::vector<std::string> collect_media_refs(const Json& value);

// Media references in any text (the text of a configuration file that is no
// longer JSON).
std::vector<std::string> media_refs_in_text(std::string_view text);

// {"files": {name: reference}, "skipped": n}, or "files がありません".
rt::Result<Json> import_files(Json value);

// {"files": {reference: Base64}} of a profile's media, or the size refusal.
rt::Result<Json> export_profile(const Json& profile);

// Deletes the managed files that the configuration does not refer to.
void prune_media(const Json& config);

// The thread body behind "profile/import-files" and "profile/export": writes
// the reply itself.
void import_export_job(kit::Channel& out, Json req_id, Json body, bool is_export);

// The file chooser ("pick-file" from the settings page). `what` must be
// "image" or "sound" (else nothing happens); one chooser at a time; the reply
// {"kind": "picked", ...} goes to "host" from the chooser's own thread.
void pick_file(kit::Channel& out, Json req_id, std::string_view what, std::string_view title);

// The file chooser's filter for a kind: a pattern per extension in any case
// ("*.[mM][pP]3 *.[wW][aA][vV] ...").
std::string chooser_filter(MediaKind kind);

// The chooser's title: no double quotes, backslashes or control characters,
// at most 80 characters; the kind's default prompt when nothing is left.
std::string sanitize_prompt(std::string_view title, MediaKind kind);

// Stores the chosen file: {reference, the file's own name}. Only a regular
// file is read (a FIFO or a device named x.png is refused without waiting),
// and no more than the kind's limit + 1 bytes of it.
struct Picked {
  std::string src;
  std::optional<std::string> name;
};
rt::Result<Picked> copy_picked(const std::string& path, MediaKind kind);

// Sets "kind": "picked", "what" and "reqId" in `fields` and sends it to "host".
void send_picked(kit::Channel& out, const Json& req_id, MediaKind kind, Json fields);

inline constexpr std::string_view EXPORT_TOO_LARGE = "画像・効果音が大きすぎて書き出せません";

}  // namespace ferntile::files
