/*
 * Lower-cases UTF-8 text by way of its code points and reads string members out of JSON objects.
 */
#include "base/text.h"

#include <locale.h>
#include <wctype.h>

#include "rt/text.h"

namespace ferntile {

std::string unicode_lower(std::string_view s) {
  // The C library's Unicode tables, whatever locale the process runs in.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::u32string chars = rt::decode_utf8(s);
  // When the locale cannot be created, the text is still decoded and encoded again, but keeps its
  // case.
  if (utf8 != static_cast<locale_t>(0)) {
    for (char32_t& c : chars) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    }
  }
  return rt::encode_utf8(chars);
}

std::string str_field(const rt::Json& obj, const char* key) {
  const std::string* s = rt::text_member(obj, key);
  return s != nullptr ? *s : std::string();
}

}  // namespace ferntile
