/*
 * Checks and decodes the raw parts of a request before a record is filled from them. parse_body
 * first tests the content type, then parses the body strictly, and returns either the text with
 * its JSON or a finished refusal. query_pairs does the matching job for the query string, leaving
 * missing and repeated names for its caller to judge. The small response builders fix the status
 * and opening words of each refusal, and callers supply the detail.
 */
#include "server/reader.h"

#include "server/reply.h"
#include "server/target.h"
#include "rt/json_strict.h"
#include "rt/text.h"

namespace server {

namespace {

// What a request's values may take beyond the body's length: the records of
// this API are small.
constexpr std::size_t BODY_BUILD = 4u << 20;

// Strips spaces and tabs only, and returns a view into the same characters.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Folds only A to Z, so the outcome does not depend on the locale and other bytes must match
// exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) {
      return false;
    }
  }
  return true;
}

// "name=value" with a token name and a token or quoted-string value.
bool media_parameter(std::string_view p) {
  auto eq = p.find('=');
  if (eq == std::string_view::npos || !rt::http_token(p.substr(0, eq))) {
    return false;
  }
  auto value = p.substr(eq + 1);
  if (!value.empty() && value.front() == '"') {
    // The length test catches a lone quote, which would otherwise pass as both the opening and the
    // closing one.
    if (value.size() < 2 || value.back() != '"') {
      return false;
    }
    // Walks the characters between the outer quotes. A backslash skips the one after it, so "a\"b"
    // passes while "a"b" is refused.
    for (std::size_t i = 1; i + 1 < value.size(); ++i) {
      if (value[i] == '\\') {
        ++i;
      } else if (value[i] == '"') {
        return false;
      }
    }
    return true;
  }
  return rt::http_token(value);
}

}  // namespace

Response unsupported_media_type() {
  return text_reply(http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`");
}
Response body_too_large() {
  return text_reply(http::status::payload_too_large, "Failed to buffer the request body: length limit exceeded");
}
Response body_unreadable(std::string_view cause) {
  return text_reply(http::status::bad_request, "Failed to buffer the request body: " + std::string(cause));
}
Response json_unparsable(std::string_view detail) {
  return text_reply(http::status::bad_request, "Failed to parse the request body as JSON: " + std::string(detail));
}
Response json_unfit(std::string_view detail) {
  return text_reply(http::status::unprocessable_entity,
                    "Failed to deserialize the JSON body into the target type: " + std::string(detail));
}
Response query_unfit(std::string_view detail) {
  return text_reply(http::status::bad_request, "Failed to deserialize query string: " + std::string(detail));
}

// Validates the whole header, not just its start: a malformed parameter makes the answer false
// even after "application/json". A missing header is false as well.
bool is_json_content_type(const http::request_header<>& head) {
  auto it = head.find(http::field::content_type);
  if (it == head.end() || !visible_ascii(it->value())) {
    return false;
  }
  std::string_view value = it->value();
  // Without a semicolon, find gives npos and the whole value is taken.
  std::string_view essence = trim_ows(value.substr(0, value.find(';')));
  auto slash = essence.find('/');
  if (slash == std::string_view::npos) {
    return false;
  }
  auto type = essence.substr(0, slash);
  auto subtype = essence.substr(slash + 1);
  if (!rt::http_token(type) || !rt::http_token(subtype)) {
    return false;
  }
  // At the top of each pass `rest` is empty or starts with a semicolon, which is why one character
  // can be dropped unseen.
  for (auto rest = value.find(';') == std::string_view::npos ? std::string_view{} : value.substr(value.find(';'));
       !rest.empty();) {
    rest.remove_prefix(1);  // the ';'
    auto next = rest.find(';');
    auto param = trim_ows(rest.substr(0, next));
    // Empty parameters are tolerated, so a trailing semicolon as in "application/json;" does no
    // harm.
    if (!param.empty() && !media_parameter(param)) {
      return false;
    }
    rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);
  }
  if (!iequals(type, "application")) {
    return false;
  }
  // The length test keeps the subtraction from wrapping for a short subtype. "problem+json" passes
  // by its last five characters.
  return iequals(subtype, "json") ||
         (subtype.size() >= 5 && iequals(subtype.substr(subtype.size() - 5), "+json"));
}

// Keeps order and duplicates, which read_query needs to refuse a field given twice. "a=1&&b&c=x=y"
// gives a with "1", b with an empty value and c with "x=y": empty pieces are skipped and only the
// first equals sign splits.
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view target) {
  std::vector<std::pair<std::string, std::string>> out;
  auto t = split_target(target);
  if (!t.query) {
    return out;
  }
  std::string_view q = *t.query;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto piece = q.substr(0, amp);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      auto key = piece.substr(0, eq);
      auto value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      // Decoding comes after splitting, so an encoded "%26" or "%3D" inside a value is not taken
      // for a separator.
      out.emplace_back(percent_decode(key, true), percent_decode(value, true));
    }
    if (amp == std::string_view::npos) {
      break;
    }
    q.remove_prefix(amp + 1);
  }
  return out;
}

namespace reader {

std::string position(std::string_view text, std::size_t offset) { return rt::text_position(text, offset); }

std::string describe(const rt::Json& v) { return rt::describe_value(v); }

// The result holds a view of the request's body, so it must not outlive the request.
std::variant<Body, Response> parse_body(const Request& req) {
  if (!is_json_content_type(req)) {
    return unsupported_media_type();
  }
  std::string_view text = req.body();
  // The allowance grows with the body: 1,000 bytes of text may take 1,000 + 4,194,304 = 4,195,304
  // bytes.
  auto parsed = rt::parse_strict_detailed(
      text, {.max_depth = rt::PEER_DEPTH, .allow_trailing = true, .max_bytes = text.size() + BODY_BUILD});
  // The two limits get wording of their own; otherwise the parser's description is used. The
  // position brings its own leading space, so it is appended directly.
  if (auto* f = std::get_if<rt::StrictFailure>(&parsed)) {
    std::string what = f->depth_exceeded ? "nesting deeper than 128 levels"
                       : f->too_large    ? "more values than a request may hold"
                                         : f->description;
    return json_unparsable(what + position(text, f->offset));
  }
  return Body{text, std::move(std::get<rt::StrictJson>(parsed))};
}

}  // namespace reader

}  // namespace server
