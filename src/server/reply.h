#pragma once
// Building replies: JSON (compact, sorted keys), plain text, empty.

#include <string>
#include <string_view>

#include "rt/json.h"
#include "server/routes.h"

namespace server {

inline constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";

// 200 (or `status`) with "application/json" and the compact value.
Response json_reply(const rt::Json& value, http::status status = http::status::ok);
// A plain-text reply ("text/plain; charset=utf-8").
Response text_reply(http::status status, std::string_view text);
// A reply without a body (content-length 0).
Response empty_reply(http::status status);
// A reply with these bytes and this content type.
Response bytes_reply(http::status status, std::string_view content_type, std::string body);

}  // namespace server
