/*
 * Converts between bytes and Base64 text with the standard alphabet and "=" padding. Both
 * directions work in groups, three bytes to four characters, through a 24-bit value. Encoding
 * cannot fail on its input; decoding is strict and gives nothing for a wrong length or a character
 * out of place.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace ferntile {

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The reverse of ALPHABET, built at compile time: -1 marks every byte outside it, "=" included.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) {
    v = -1;
  }
  for (int i = 0; i < 64; ++i) {
    t[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}
constexpr auto TABLE = make_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounded up to whole groups: 5 bytes give 7 / 3 = 2 groups, so 8 characters.
  out.resize((bytes.size() + 2) / 3 * 4);
  auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  std::size_t i = 0;
  std::size_t o = 0;
  for (; i + 3 <= n; i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5 and 46: "TWFu".
    std::uint32_t v = (src[i] << 16) | (src[i + 1] << 8) | src[i + 2];
    out[o++] = ALPHABET[(v >> 18) & 63];
    out[o++] = ALPHABET[(v >> 12) & 63];
    out[o++] = ALPHABET[(v >> 6) & 63];
    out[o++] = ALPHABET[v & 63];
  }
  // One or two bytes are left, and the missing ones count as zero bits. A lone "M" gives 19 and
  // 16, then two pads: "TQ==".
  if (i < n) {
    std::uint32_t v = src[i] << 16;
    if (i + 1 < n) {
      v |= src[i + 1] << 8;
    }
    out[o++] = ALPHABET[(v >> 18) & 63];
    out[o++] = ALPHABET[(v >> 12) & 63];
    out[o++] = i + 1 < n ? ALPHABET[(v >> 6) & 63] : '=';
    out[o++] = '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  // Unpadded text is refused here, and this also lets the loop read four characters at a time
  // without passing the end.
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') {
    pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  }
  std::string out;
  // Cannot go below zero: padding is counted only in text that is not empty, so at least 3 - 2 = 1
  // byte remains.
  out.resize(text.size() / 4 * 3 - pad);
  auto* src = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t o = 0;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::int32_t a = TABLE[src[i]];
    std::int32_t b = TABLE[src[i + 1]];
    // Only the padding counted above is read as zero; an "=" anywhere else looks up -1 and is
    // refused.
    std::int32_t c = last && pad == 2 ? 0 : TABLE[src[i + 2]];
    std::int32_t d = last && pad >= 1 ? 0 : TABLE[src[i + 3]];
    // Valid values are 0 to 63, so the OR is negative exactly when one of the four is -1.
    if ((a | b | c | d) < 0) {
      return std::nullopt;
    }
    std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (b << 12) | (c << 6) | d;
    out[o++] = static_cast<char>((v >> 16) & 0xFF);
    if (!(last && pad == 2)) {
      out[o++] = static_cast<char>((v >> 8) & 0xFF);
    }
    if (!(last && pad >= 1)) {
      out[o++] = static_cast<char>(v & 0xFF);
    }
  }
  return out;
}

}  // namespace ferntile
