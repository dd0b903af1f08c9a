#pragma once
// HTTP and HTTPS requests through the system's curl program, one run per
// request; the panel has no HTTP or TLS code of its own.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rt/error.h"

namespace ferntile::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  std::uint16_t status = 0;
  std::string body;
};

// Blocks until curl has ended (at most about 15 s). The error is a text for
// the user. Header values never stand in curl's argument list: they reach it
// through a file in a private temporary folder, removed whatever the outcome.
rt::Result<Response> curl(std::string_view method, std::string_view url, const Headers& headers,
                          std::string_view body);

// RFC 3986 percent-encoding of everything outside the unreserved set.
std::string percent_encode(std::string_view text);

// key=value pairs, both percent-encoded, joined with "&".
std::string form_encode(const Headers& pairs);

}  // namespace ferntile::http
