/*
 * Builds form bodies and URL-ready text: form_encode passes both halves of a pair through
 * percent_encode, so "&" or "=" inside the data cannot be taken for a separator.
 */
#pragma once
// Percent-encoding of request texts (RFC 3986 unreserved set kept).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

inline std::string percent_encode(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep both hex indexes within 0 to 15: 0xE3 becomes "%E3", and a space "%20".
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

inline std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) {
      out += '&';
    }
    out += percent_encode(k) + "=" + percent_encode(v);
  }
  return out;
}

}  // namespace http
