/*
 * Sends the HTTP request an action's JSON fields describe and turns the answer into success or a
 * short text for the phone. The url, method and body are settled first, the header text is split
 * into pairs, and one call to http::curl does the transfer. Only a status from 200 to 299 counts
 * as success.
 */
#include <fmt/format.h>

#include "actions/actions.h"
#include "base/http.h"
#include "base/text.h"
#include "rt/text.h"

namespace ferntile::actions {

namespace {

// One "Name: value" header per line; a line without a colon or with a blank name is dropped and
// the rest still count. Only the first colon splits, so "X-Key: a:b" gives "X-Key" and "a:b".
http::Headers header_lines(std::string_view text) {
  http::Headers out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line has no newline: npos + 1 would wrap to 0 and give the same text again, so the
    // loop would never end.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      continue;
    }
    auto name = rt::trim(line.substr(0, colon));
    if (name.empty()) {
      continue;
    }
    out.emplace_back(std::string(name), std::string(rt::trim(line.substr(colon + 1))));
  }
  return out;
}

}  // namespace

rt::Result<void> http_action(const Json& action) {
  const std::string url(rt::trim(str_field(action, "url")));
  if (url.empty()) {
    return rt::Error("URL が空です");
  }
  std::string method = str_field(action, "method");
  // The match is exact, so "post" in lower case also becomes GET, and a GET goes out without its
  // body.
  if (method != "GET" && method != "PUT" && method != "POST" && method != "PATCH" && method != "DELETE") {
    method = "GET";
  }
  const std::string body = method == "GET" ? std::string() : str_field(action, "body");
  auto r = http::curl(method, url, header_lines(str_field(action, "headers")), body);
  if (!r) {
    return rt::Error(r.error().message);
  }
  if (r->status >= 200 && r->status <= 299) {
    return {};
  }
  if (r->body.empty()) {
    return rt::Error(fmt::format("HTTP {}", r->status));
  }
  return rt::Error(fmt::format("HTTP {}: {}", r->status, rt::first_chars(rt::utf8_lossy(r->body), 60)));
}

}  // namespace ferntile::actions
