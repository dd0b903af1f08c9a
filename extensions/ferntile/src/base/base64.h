#pragma once
// Standard Base64 (RFC 4648 section 4), padded with "=".

#include <optional>
#include <string>
#include <string_view>

namespace ferntile {

std::string base64_encode(std::string_view bytes);

// Strict: groups of four characters of the standard alphabet, "=" only as one
// or two closing characters of the last group, nothing else (no line breaks).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace ferntile
