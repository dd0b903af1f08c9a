#pragma once
// The parts of a request target, as the client sent them (no decoding), and
// the decoders the router and the query reader use.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace server {

struct Target {
  std::string_view path;                  // raw, never empty for origin-form targets
  std::optional<std::string_view> query;  // after the first "?", raw
};

// Splits "/a/b?x=1"; an absolute-form target ("http://host/a") gives its path.
Target split_target(std::string_view target);

// %XX escapes decoded; with `plus_is_space`, "+" becomes a space (form
// encoding). A "%" that starts no valid escape stays as it is.
std::string percent_decode(std::string_view s, bool plus_is_space);

// Dotted-decimal IPv4, four numbers 0-255 without leading zeros; nothing else.
std::optional<std::array<unsigned char, 4>> parse_ipv4_strict(std::string_view s);

// True when the whole text is visible ASCII (0x20-0x7E) or tab.
bool visible_ascii(std::string_view s);

}  // namespace server
