#include "live/fields.h"

#include "rt/json_strict.h"
#include "rt/text.h"

namespace ferntile::live {

namespace {

// Decodes one UTF-8 character at `i`; gives its length, 0 when malformed.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    return 0;
  }
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 2) {
      return 0;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  return n;
}

// Unicode's White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim_space(std::string_view s) {
  // Leading characters.
  std::size_t start = 0;
  while (start < s.size()) {
    char32_t cp = 0;
    std::size_t n = decode_at(s, start, cp);
    if (n == 0 || !is_space(cp)) {
      break;
    }
    start += n;
  }
  s.remove_prefix(start);
  // Trailing characters: step back to the start of the last character.
  while (!s.empty()) {
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) >> 6) == 2 && s.size() - i < 4) {
      --i;
    }
    char32_t cp = 0;
    std::size_t n = decode_at(s, i, cp);
    if (n == 0 || i + n != s.size() || !is_space(cp)) {
      break;
    }
    s.remove_suffix(n);
  }
  return s;
}

std::string trimmed_field(const rt::Json& obj, const char* key) {
  return std::string(trim_space(str_field(obj, key)));
}

std::optional<std::uint64_t> parse_count(const rt::Json& v) {
  if (!v.is_string()) {
    return std::nullopt;
  }
  std::string_view s = v.get_ref<const std::string&>();
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) {
      return std::nullopt;
    }
    n = n * 10 + d;
  }
  return n;
}

bool openable_https(std::string_view uri) {
  constexpr std::string_view scheme = "https://";
  if (uri.substr(0, scheme.size()) != scheme || uri.size() == scheme.size() || !rt::valid_utf8(uri)) {
    return false;
  }
  for (std::size_t i = 0; i < uri.size();) {
    char32_t cp = 0;
    std::size_t n = decode_at(uri, i, cp);
    if (n == 0 || is_space(cp) || is_control(cp)) {
      return false;
    }
    i += n;
  }
  return true;
}

rt::Json parse_reply(std::string_view body) {
  auto parsed = rt::parse_strict(body, {.max_depth = 128});
  if (!parsed) {
    return nullptr;
  }
  return std::move(parsed->value);
}

const rt::Json& first_of(const rt::Json& obj, const char* key) {
  static const rt::Json none;
  const rt::Json* arr = rt::member(obj, key);
  if (arr == nullptr || !arr->is_array() || arr->empty()) {
    return none;
  }
  return arr->front();
}

}  // namespace ferntile::live
