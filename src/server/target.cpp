/*
 * Cuts a raw request target into path and query, and holds the strict decoders for such text.
 * split_target makes only views, into the caller's text or a static string, so that text must
 * outlive the Target. Decoding is a separate step that builds a new string.
 */
#include "server/target.h"

namespace server {

Target split_target(std::string_view target) {
  // absolute-form: drop "scheme://authority"
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    auto slash = target.find_first_of("/?", scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (!target.empty() && target.front() == '?') {
      static constexpr std::string_view root = "/";
      Target t{root, target.substr(1)};
      return t;
    }
  }
  Target t;
  auto q = target.find('?');
  // Without a "?" the query stays unset, while "/a?" gives an empty one.
  if (q == std::string_view::npos) {
    t.path = target;
  } else {
    t.path = target.substr(0, q);
    t.query = target.substr(q + 1);
  }
  return t;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both hex digits must be there: "%41" gives "A", "%4" is copied as it is. Output is not
    // decoded again, so "%2541" ends as "%41".
    if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::array<unsigned char, 4>> parse_ipv4_strict(std::string_view s) {
  std::array<unsigned char, 4> out{};
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') {
        return std::nullopt;
      }
      ++pos;
    }
    std::size_t start = pos;
    unsigned v = 0;
    // Three digits at most keep v under 1000; the "4" of "1234" is left over and fails the dot or
    // end check.
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) {
      v = v * 10 + static_cast<unsigned>(s[pos] - '0');
      ++pos;
    }
    std::size_t len = pos - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) {
      return std::nullopt;
    }
    out[static_cast<std::size_t>(part)] = static_cast<unsigned char>(v);
  }
  if (pos != s.size()) {
    return std::nullopt;
  }
  return out;
}

bool visible_ascii(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) {
      return false;
    }
  }
  return true;
}

}  // namespace server
