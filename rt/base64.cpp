#include "rt/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstddef>

namespace rt {

namespace {

// OpenSSL takes int lengths: long texts go in slices of whole groups.
constexpr std::size_t SLICE = 3 * 1024 * 1024;

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // EVP_EncodeBlock ends with a NUL
  std::size_t written = 0;
  for (std::size_t at = 0; at < bytes.size(); at += SLICE) {
    const auto n = std::min(SLICE, bytes.size() - at);
    written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                        reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                                        static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::nullopt;
  }
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') {
    pad = text[text.size() - 2] == '=' ? 2 : 1;
  }
  // OpenSSL skips white space at both ends and reads "=" its own way: only
  // the alphabet reaches it, and the padded group goes with "A" for "=".
  if (!std::all_of(text.begin(), text.end() - static_cast<std::ptrdiff_t>(pad), in_alphabet)) {
    return std::nullopt;
  }
  std::string last;
  if (pad > 0) {
    last = std::string(text.substr(text.size() - 4, 4 - pad)) + std::string(pad, 'A');
    text.remove_suffix(4);
  }
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t written = 0;
  auto decode = [&](std::string_view groups) {
    for (std::size_t at = 0; at < groups.size(); at += 4 * (SLICE / 3)) {
      const auto n = std::min(4 * (SLICE / 3), groups.size() - at);
      const int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                      reinterpret_cast<const unsigned char*>(groups.data() + at), static_cast<int>(n));
      if (got < 0) {
        return false;
      }
      written += static_cast<std::size_t>(got);
    }
    return true;
  };
  if (!decode(text) || !decode(last)) {
    return std::nullopt;
  }
  out.resize(written - pad);
  return out;
}

}  // namespace rt
