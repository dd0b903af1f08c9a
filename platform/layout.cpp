/*
 * Looks the character up in a layout map read anew each call.
 */
#include "platform/input.h"

namespace platform {

std::optional<LayoutKey> layout_key_for_char(char32_t c) {
  const LayoutMap m = layout_map();
  auto it = m.find(c);
  if (it == m.end()) {
    return std::nullopt;
  }
  return it->second;
}

}  // namespace platform
