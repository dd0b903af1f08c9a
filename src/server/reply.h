#pragma once
// Building replies: JSON (compact, sorted keys), plain text, empty.

#include <string>
#include <string_view>

#include "rt/json.h"
#include "server/routes.h"

namespace server {

inline constexpr std::string_view TEXT_PLAIN = "text/plain; charset=utf-8";
// Pages carry the key in their address: no link or request of theirs may tell it on.
inline constexpr std::string_view NO_REFERRER = "no-referrer";
inline constexpr std::string_view ONLY_ON_THIS_COMPUTER = "PC 本体からのみ操作できます";

// 200 (or `status`) with "application/json" and the compact value.
Response json_reply(const rt::Json& value, http::status status = http::status::ok);
// A plain-text reply ("text/plain; charset=utf-8").
Response text_reply(http::status status, std::string_view text);
// A reply without a body (content-length 0).
Response empty_reply(http::status status);
// 403 {"error": "PC 本体からのみ操作できます", "ok": false}: a call only the
// computer itself may make, from another machine.
Response only_on_this_computer();
// A reply with these bytes and this content type.
Response bytes_reply(http::status status, std::string_view content_type, std::string body);

}  // namespace server
