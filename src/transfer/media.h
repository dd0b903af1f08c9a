#pragma once
// The media an import may put into an extension's own folder, told by name
// and by their first bytes: a picture under the page folder is served with
// the application's origin, so nothing but a picture may land there, and a
// file named as a picture or a sound must be one.

#include <cstdint>
#include <string_view>

namespace transfer {

struct MediaKind {
  std::string_view extension;  // lower case, without the dot
  bool image = false;
  std::uint64_t limit = 0;  // bytes, as the panel takes them
};

// The kind a file name says (its extension, any case), or none.
const MediaKind* media_kind(std::string_view file_name);

// Whether `bytes` begin as files of that kind do.
bool looks_like(const MediaKind& kind, std::string_view bytes);

}  // namespace transfer
