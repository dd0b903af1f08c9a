#pragma once
// Standard Base64 (RFC 4648 section 4), padded with "=", over OpenSSL.

#include <optional>
#include <string>
#include <string_view>

namespace rt {

std::string base64_encode(std::string_view bytes);

// Strict: groups of four characters of the standard alphabet, "=" only as one
// or two closing characters of the last group, nothing else (no line breaks,
// no white space).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace rt
