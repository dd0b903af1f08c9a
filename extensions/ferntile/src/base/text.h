#pragma once
// Small text helpers of the panel.

#include <string>
#include <string_view>

#include "rt/json.h"

namespace ferntile {

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Every character made lower case by Unicode's case mapping ("ÄPFEL" gives
// "äpfel"); invalid bytes become U+FFFD.
std::string unicode_lower(std::string_view s);

// A member's text when it is a string, else "".
std::string str_field(const rt::Json& obj, const char* key);

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n);

// Whether the code point is a control character (U+0000-U+001F, U+007F-U+009F).
inline bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Code points of UTF-8 text (invalid bytes become U+FFFD).
std::u32string decode_utf8(std::string_view s);
std::string encode_utf8(std::u32string_view s);

}  // namespace ferntile
