/*
 * Tells media by two separate tests, name and content. media_kind turns a file name into a row of
 * a constant table, and looks_like picks its signature by that row's extension, so an extension
 * added to the table needs a branch there too, or its files fail. The size limit is only carried
 * along; acceptable_media in restore.cpp compares it.
 */
#include "transfer/media.h"

#include <string>

namespace transfer {

namespace {

constexpr std::uint64_t MIB = 1024 * 1024;

constexpr MediaKind KINDS[] = {
    {"png", true, 5 * MIB},   {"jpg", true, 5 * MIB},   {"jpeg", true, 5 * MIB}, {"gif", true, 5 * MIB},
    {"webp", true, 5 * MIB},  {"bmp", true, 5 * MIB},   {"mp3", false, 20 * MIB}, {"wav", false, 20 * MIB},
    {"m4a", false, 20 * MIB},
};

// The size is tested first because substr throws when pos is past the end.
bool at(std::string_view bytes, std::size_t pos, std::string_view sig) {
  return bytes.size() >= pos + sig.size() && bytes.substr(pos, sig.size()) == sig;
}

}  // namespace

const MediaKind* media_kind(std::string_view file_name) {
  const auto slash = file_name.rfind('/');
  if (slash != std::string_view::npos) {
    file_name.remove_prefix(slash + 1);
  }
  const auto dot = file_name.rfind('.');
  // A leading dot starts no extension: ".png" gives none, "a.b/C.PNG" gives png.
  if (dot == std::string_view::npos || dot == 0) {
    return nullptr;
  }
  std::string ext(file_name.substr(dot + 1));
  for (auto& c : ext) {
    c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  for (const auto& k : KINDS) {
    if (k.extension == ext) {
      return &k;
    }
  }
  return nullptr;
}

bool looks_like(const MediaKind& kind, std::string_view b) {
  const auto& e = kind.extension;
  if (e == "png") {
    return at(b, 0, "\x89PNG\r\n\x1a\n");
  }
  if (e == "jpg" || e == "jpeg") {
    return at(b, 0, "\xFF\xD8\xFF");
  }
  if (e == "gif") {
    return at(b, 0, "GIF87a") || at(b, 0, "GIF89a");
  }
  // Bytes 4 to 7 are the RIFF chunk size, so they are skipped.
  if (e == "webp") {
    return at(b, 0, "RIFF") && at(b, 8, "WEBP");
  }
  if (e == "bmp") {
    return at(b, 0, "BM");
  }
  if (e == "wav") {
    return at(b, 0, "RIFF") && at(b, 8, "WAVE");
  }
  if (e == "m4a") {
    return at(b, 4, "ftyp");
  }
  if (e == "mp3") {
    // A tag first, or straight an MPEG audio frame's sync bits.
    return at(b, 0, "ID3") ||
           (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && (static_cast<unsigned char>(b[1]) & 0xE0) == 0xE0);
  }
  return false;
}

}  // namespace transfer
