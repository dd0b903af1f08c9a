/*
 * Decodes, encodes, trims and classifies text without asking the locale. The UTF-8 readers walk a
 * string by calling decode_utf8_at and advancing by the length it reports, which is at least 1
 * even for broken bytes, so every walk ends. Results of type string_view are slices of the
 * argument, whose bytes must outlive them.
 */
#include "rt/text.h"

#include <algorithm>

namespace rt {

Utf8Char decode_utf8_at(std::string_view s, std::size_t at) {
  // Plain char may be signed; without the cast a byte such as 0xC3 could compare as negative.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(at);
  if (c < 0x80) {
    return {c, 1, true};
  }
  // The second byte's range depends on the first: this rules out overlong
  // forms, surrogates and values past U+10FFFF.
  std::size_t len = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t cp = 0;
  // 0x80-0xBF only continue a sequence, and 0xC0, 0xC1 and 0xF5 up can start no valid one, so they
  // leave `len` at 0.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
    // After 0xE0 a byte below 0xA0 would give a value under 0x800, which fits in two bytes; after
    // 0xED one above 0x9F would give a surrogate.
    lo = c == 0xE0 ? 0xA0 : lo;
    hi = c == 0xED ? 0x9F : hi;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
    lo = c == 0xF0 ? 0x90 : lo;
    hi = c == 0xF4 ? 0x8F : hi;
  }
  const Utf8Char broken{0xFFFD, 1, false};
  // The size check must come before the read of the second byte. A wrong second byte is not
  // consumed: E2 41 reads as U+FFFD, then "A".
  if (len == 0 || at + 1 >= s.size() || byte(at + 1) < lo || byte(at + 1) > hi) {
    return broken;
  }
  std::size_t k = 1;
  // Each step adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
  for (; k < len && at + k < s.size() && (byte(at + k) & 0xC0) == 0x80; ++k) {
    cp = (cp << 6) | (byte(at + k) & 0x3F);
  }
  if (k < len) {
    // Text ending in E2 82 gives one U+FFFD of length 2.
    return {0xFFFD, k, false};
  }
  return {cp, len, true};
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = decode_utf8_at(s, i);
    // The flag decides, not the code point: a real U+FFFD in the text is valid.
    if (!c.valid) {
      return false;
    }
    i += c.len;
  }
  return true;
}

namespace {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: its top 4 bits, then two groups of 6.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  // Enough for any input, as each code point uses up at least one byte.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = decode_utf8_at(s, i);
    out.push_back(c.cp);
    i += c.len;
  }
  return out;
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    append_utf8(out, c);
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = decode_utf8_at(bytes, i);
    if (c.valid) {
      out.append(bytes.substr(i, c.len));
    } else {
      out += replacement;
    }
    i += c.len;
  }
  return out;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  // Stops at the end of `s` when it has fewer than `n` characters, and never cuts inside a valid
  // one.
  for (std::size_t i = 0; i < n && at < s.size(); ++i) {
    at += decode_utf8_at(s, at).len;
  }
  return s.substr(0, at);
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const auto c = decode_utf8_at(s, start);
    if (!c.valid || !unicode_space(c.cp)) {
      break;
    }
    start += c.len;
  }
  std::size_t end = start;
  // The decoder only reads forward, so `end` is moved past each character that is not a space and
  // finally rests after the last one. For "a b " it ends at 3. Text of spaces alone leaves start
  // and end at its size, an empty view.
  for (std::size_t i = start; i < s.size();) {
    const auto c = decode_utf8_at(s, i);
    i += c.len;
    if (!c.valid || !unicode_space(c.cp)) {
      end = i;
    }
  }
  return s.substr(start, end - start);
}

std::string_view trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace rt

namespace rt {

namespace {

std::string map_ascii(std::string_view s, char from, char to) {
  std::string out(s);
  for (char& c : out) {
    // Bytes from 0x80 up fall outside the range whether char is signed or not, so UTF-8 sequences
    // pass through unchanged.
    if (c >= from && c <= static_cast<char>(from + 25)) {
      c = static_cast<char>(c - from + to);
    }
  }
  return out;
}

}  // namespace

std::string ascii_lower(std::string_view s) { return map_ascii(s, 'A', 'a'); }
std::string ascii_upper(std::string_view s) { return map_ascii(s, 'a', 'A'); }

bool http_token(std::string_view s) {
  static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  auto tchar = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           extra.find(c) != std::string_view::npos;
  };
  // all_of is true for an empty range, hence the separate check.
  return !s.empty() && std::all_of(s.begin(), s.end(), tchar);
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0xAF gives "af".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

}  // namespace rt
