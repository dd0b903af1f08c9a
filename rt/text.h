#pragma once
// Small text helpers shared by the modules: UTF-8 decoding (the one decoder:
// every other reader of characters goes through it), ASCII-only case folding
// (locale independent, so a Turkish or any other locale never changes a key,
// a host name or an SDP attribute), decimal numbers from outside, hex digits.

#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace rt {

// One character of UTF-8 text at a byte offset. Where the bytes there are
// not UTF-8 (a stray byte, an overlong form, a surrogate, a sequence cut
// short), the character is U+FFFD and `len` covers the longest start of a
// sequence that could still have been valid (at least one byte), so that a
// broken sequence reads as one replacement.
struct Utf8Char {
  char32_t cp = 0;
  std::size_t len = 0;
  bool valid = false;
};
// `at` must be inside `s`.
Utf8Char decode_utf8_at(std::string_view s, std::size_t at);

bool valid_utf8(std::string_view s);
// The code points of `s`, U+FFFD for what is not UTF-8.
std::u32string decode_utf8(std::string_view s);
std::string encode_utf8(std::u32string_view s);
// `bytes` as UTF-8 text, each broken sequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The first `n` characters of `s` (a broken sequence counts as one).
std::string_view first_chars(std::string_view s, std::size_t n);

// Unicode's White_Space property.
bool unicode_space(char32_t c);
// Control characters: U+0000-U+001F and U+007F-U+009F.
inline bool unicode_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }
// Without Unicode white space at both ends; bytes that are not UTF-8 stay.
std::string_view trim_space(std::string_view s);

// Without leading and trailing ASCII white space.
std::string_view trim(std::string_view s);

// A-Z to a-z (and the other way); every other byte as it is.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// An unsigned decimal number: digits only, one optional leading "+", and
// nothing when it does not fit in T (no wrapping, no clamping).
template <class T>
  requires std::is_integral_v<T>
std::optional<T> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() < '0' || s.front() > '9') {
    return std::nullopt;  // from_chars would take a "-" for a signed T
  }
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// An HTTP token (a method, a header or parameter name, a media type's
// parts): one or more letters, digits and !#$%&'*+-.^_`|~.
bool http_token(std::string_view s);

// Two lower-case hex digits a byte.
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace rt
