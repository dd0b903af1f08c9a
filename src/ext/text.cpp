/*
 * Builds the literal in one pass, byte by byte, without checking that the text is valid UTF-8.
 */
#include "ext/text.h"

#include <fmt/format.h>

namespace ext {

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    // Unsigned, or UTF-8 bytes from 0x80 up could compare below 0x20 and be escaped.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace ext
