#include "base/text.h"

#include <locale.h>
#include <wctype.h>

namespace ferntile {

namespace {

// One code point from s at i, or U+FFFD for an invalid sequence (one byte
// consumed).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 2) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += n;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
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
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    out.push_back(next_code_point(s, i));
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

std::string utf8_lossy(std::string_view bytes) { return encode_utf8(decode_utf8(bytes)); }

std::string unicode_lower(std::string_view s) {
  // The C library's Unicode tables, whatever locale the process runs in.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::u32string chars = decode_utf8(s);
  if (utf8 != static_cast<locale_t>(0)) {
    for (char32_t& c : chars) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    }
  }
  return encode_utf8(chars);
}

std::string str_field(const rt::Json& obj, const char* key) {
  const std::string* s = rt::text_member(obj, key);
  return s != nullptr ? *s : std::string();
}

std::string first_chars(std::string_view s, std::size_t n) {
  auto cps = decode_utf8(s);
  if (cps.size() > n) {
    cps.resize(n);
  }
  return encode_utf8(cps);
}

}  // namespace ferntile
