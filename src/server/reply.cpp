/*
 * Builds HTTP/1.1 replies with their length already set; the JSON and text builders all end in
 * bytes_reply, while the empty reply is made on its own.
 */
#include "server/reply.h"

namespace server {

Response bytes_reply(http::status status, std::string_view content_type, std::string body) {
  Response r{status, 11};
  r.set(http::field::content_type, content_type);
  r.body() = std::move(body);
  // Has to follow the body: Content-Length is computed from the body's size at this moment.
  r.prepare_payload();
  return r;
}

Response json_reply(const rt::Json& value, http::status status) {
  return bytes_reply(status, "application/json", rt::dump(value));
}

Response text_reply(http::status status, std::string_view text) {
  return bytes_reply(status, TEXT_PLAIN, std::string(text));
}

Response only_on_this_computer() {
  return json_reply(rt::Json{{"error", ONLY_ON_THIS_COMPUTER}, {"ok", false}}, http::status::forbidden);
}

Response empty_reply(http::status status) {
  Response r{status, 11};
  r.prepare_payload();
  return r;
}

}  // namespace server
