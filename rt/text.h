#pragma once
// Small text helpers shared by the modules: ASCII-only case folding (locale
// independent, so a Turkish or any other locale never changes a key, a host
// name or an SDP attribute), decimal numbers from outside, hex digits.

#include <charconv>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace rt {

bool valid_utf8(std::string_view s);

// Without leading and trailing ASCII white space.
std::string_view trim(std::string_view s);

// A-Z to a-z (and the other way); every other byte as it is.
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);

// An unsigned decimal number: digits only, one optional leading "+", and
// nothing when it does not fit in T (no wrapping, no clamping).
template <class T>
  requires std::is_integral_v<T>
std::optional<T> parse_decimal(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() < '0' || s.front() > '9') {
    return std::nullopt;  // from_chars would take a "-" for a signed T
  }
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// Two lower-case hex digits a byte.
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace rt
