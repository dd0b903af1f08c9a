#pragma once
// Small text helpers of the extension host.

#include <string>
#include <string_view>

namespace ext {

// `s` as a quoted literal with backslash escapes ("\"a\\\"b\"", control
// characters as \n, \t, \0 or \u{1b}), as the host's messages quote
// outside text.
std::string debug_quote(std::string_view s);

}  // namespace ext
