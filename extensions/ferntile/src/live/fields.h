#pragma once
// Small readers for the services' replies and the panel's fields.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "rt/json.h"

namespace ferntile::live {

// The member's text trimmed of white space.
std::string trimmed_field(const rt::Json& obj, const char* key);

// A count given as text: optional "+", then decimal digits only, within 64 bits.
std::optional<std::uint64_t> parse_count(const rt::Json& v);

// Whether an address may be handed to the browser: "https://" and a rest
// without white space or control characters (valid UTF-8).
bool openable_https(std::string_view uri);

// A reply body as JSON; null when it is not JSON (or nested too deep).
rt::Json parse_reply(std::string_view body);

// The first element of the array member `key`, or null.
const rt::Json& first_of(const rt::Json& obj, const char* key);

}  // namespace ferntile::live
