/*
 * Turns a method and a raw path into one route, then into an early refusal or the handler's reply.
 * The constructor splits each pattern into typed segments once; find compares a request's path
 * with them, picks the most specific pattern, then an entry of it by method. screen turns that
 * lookup into refusals in a fixed order, where later checks rely on earlier ones having passed.
 * call chains find, screen, the body limit and the handler for a request that arrives whole.
 */
#include "server/router.h"

#include <algorithm>

#include "rt/text.h"
#include "server/auth.h"
#include "server/reader.h"
#include "server/reply.h"
#include "server/target.h"

namespace server {

namespace {

// "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
std::vector<std::string_view> split_path(std::string_view path) {
  // The parts are views, so the caller's string must outlive them. Even an empty path gives one
  // part, and "/a//b" keeps its empty middle.
  std::vector<std::string_view> parts;
  if (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
  }
  for (;;) {
    auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) {
      return parts;
    }
    path.remove_prefix(slash + 1);
  }
}

// Whether the route keeps this call for loopback peers.
bool is_loopback_call(const Route& r, http::verb method, const PathParams& params) {
  if (r.loopback_calls.empty()) {
    return true;
  }
  return std::any_of(r.loopback_calls.begin(), r.loopback_calls.end(), [&](const Call& c) {
    return c.method == method && params.get(c.param) == c.value;
  });
}

bool method_serves(const Route& r, http::verb method) {
  if (!r.method) {
    return true;
  }
  return *r.method == method || (method == http::verb::head && *r.method == http::verb::get);
}

}  // namespace

// Patterns are read from routes_, not from the moved-from parameter. compiled_[i] is the parsed
// form of routes_[i]; find relies on the equal indexes.
RouteTable::RouteTable(std::vector<Route> routes, AppState state) : routes_(std::move(routes)), state_(std::move(state)) {
  for (const auto& r : routes_) {
    Compiled c;
    for (auto part : split_path(r.pattern)) {
      if (part.starts_with(':')) {
        c.segments.push_back({Segment::Kind::Param, std::string(part.substr(1))});
      } else if (part.starts_with('*')) {
        c.segments.push_back({Segment::Kind::Rest, std::string(part.substr(1))});
      } else {
        c.segments.push_back({Segment::Kind::Static, std::string(part)});
      }
    }
    compiled_.push_back(std::move(c));
  }
}

std::optional<PathParams> RouteTable::match(const Compiled& c, const std::vector<std::string_view>& parts) const {
  PathParams params;
  for (std::size_t i = 0; i < c.segments.size(); ++i) {
    const auto& seg = c.segments[i];
    if (seg.kind == Segment::Kind::Rest) {
      if (i >= parts.size()) {
        return std::nullopt;
      }
      std::string rest;
      for (std::size_t j = i; j < parts.size(); ++j) {
        if (j > i) {
          rest += '/';
        }
        rest += parts[j];
      }
      if (rest.empty()) {
        return std::nullopt;
      }
      params.items.emplace_back(seg.text, std::move(rest));
      return params;
    }
    if (i >= parts.size()) {
      return std::nullopt;
    }
    if (seg.kind == Segment::Kind::Static) {
      if (parts[i] != seg.text) {
        return std::nullopt;
      }
    } else {
      if (parts[i].empty()) {
        return std::nullopt;
      }
      params.items.emplace_back(seg.text, std::string(parts[i]));
    }
  }
  // Parts left over mean a longer path: "/api/state/" splits into three parts and so does not
  // match the two of "/api/state".
  if (parts.size() != c.segments.size()) {
    return std::nullopt;
  }
  return params;
}

RouteTable::Lookup RouteTable::find(http::verb method, std::string_view raw_path) const {
  Lookup out;
  // Split before decoding, so an encoded slash (%2F) stays inside its segment and cannot change
  // which pattern matches.
  auto parts = split_path(raw_path);
  // The most specific matching pattern: static before parameter before rest,
  // segment by segment.
  const Compiled* best = nullptr;
  // Relies on the order of Segment::Kind: Static 0, Param 1, Rest 2. Vectors compare element by
  // element, so for the path "/api/ext/list" a pattern of that very text ranks {0, 0, 0} and beats
  // "/api/ext/:id" with {0, 0, 1}.
  auto rank = [](const Compiled& c) {
    std::vector<int> r;
    for (const auto& s : c.segments) {
      r.push_back(static_cast<int>(s.kind));
    }
    return r;
  };
  std::optional<PathParams> best_params;
  std::string_view best_pattern;
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    auto p = match(compiled_[i], parts);
    if (!p) {
      continue;
    }
    // Strictly less: of two patterns with equal rank, the earlier one in the table stays.
    if (best == nullptr || rank(compiled_[i]) < rank(*best)) {
      best = &compiled_[i];
      best_params = std::move(p);
      best_pattern = routes_[i].pattern;
    }
  }
  if (best == nullptr) {
    return out;
  }
  out.path_known = true;
  // A pattern may have one entry per method, so the winner's text is looked up again over the
  // whole table. Entries must spell it identically: "/x/:id" and "/x/:name" are not pooled.
  for (const auto& r : routes_) {
    if (r.pattern != best_pattern) {
      continue;
    }
    if (out.route == nullptr && method_serves(r, method)) {
      out.route = &r;
    }
    if (r.method) {
      out.allowed.push_back(*r.method);
      if (*r.method == http::verb::get) {
        out.allowed.push_back(http::verb::head);
      }
    }
  }
  if (out.route != nullptr) {
    for (auto& [name, value] : best_params->items) {
      value = percent_decode(value, false);
      // A zero byte is valid UTF-8, hence its own test.
      if (!rt::valid_utf8(value) || value.find('\0') != std::string::npos) {
        out.bad_params = true;
      }
    }
    out.params = std::move(*best_params);
  }
  return out;
}

std::optional<Response> RouteTable::screen(const Peer& peer, const http::request_header<>& head,
                                           const Lookup& found) const {
  // Two Host fields make the request malformed (HTTP/1.1): which one the guard
  // would check is not for the client to choose.
  if (head.count(http::field::host) > 1) {
    return empty_reply(http::status::bad_request);
  }
  // Ahead of the path checks, so a refused caller gets the same answer for known and unknown
  // paths.
  if (auto refusal = auth::guard(peer, head)) {
    return refusal;
  }
  if (!found.path_known) {
    return empty_reply(http::status::not_found);
  }
  if (found.route == nullptr) {
    auto r = empty_reply(http::status::method_not_allowed);
    std::string allow;
    for (auto v : found.allowed) {
      if (!allow.empty()) {
        allow += ',';
      }
      allow += std::string(http::to_string(v));
    }
    r.set(http::field::allow, allow);
    return r;
  }
  if (found.bad_params) {
    return text_reply(http::status::bad_request, "Invalid URL: a path parameter is not valid text");
  }
  if (found.route->same_origin && !auth::same_origin(head)) {
    return text_reply(http::status::forbidden, "Invalid Origin header");
  }
  if (found.route->json_body && !is_json_content_type(head)) {
    return unsupported_media_type();
  }
  if (found.route->loopback_only && !auth::is_loopback(peer) &&
      is_loopback_call(*found.route, head.method(), found.params)) {
    return found.route->loopback_only();
  }
  return std::nullopt;
}

Response body_too_large(const Route& route) { return route.body_refusal ? route.body_refusal() : body_too_large(); }

Response body_unreadable(const Route& route, std::string_view cause) {
  return route.body_refusal ? route.body_refusal() : body_unreadable(cause);
}

void strip_body_for_head(Response& res) {
  res.prepare_payload();
  // Taken before the body is cleared: a page of 1200 bytes answers with Content-Length 1200 and no
  // bytes.
  auto size = res.body().size();
  res.body().clear();
  if (res.has_content_length()) {
    res.content_length(size);
  }
}

namespace {

rt::Task<Response> collect_stream(Streamed s, std::size_t limit) {
  Response out{s.head.result(), s.head.version()};
  for (const auto& f : s.head) {
    out.set(f.name_string(), f.value());
  }
  out.chunked(false);
  // Checked before each chunk, so the last one can carry the body past the limit: with a limit of
  // 10, chunks of 6 stop at 12.
  while (out.body().size() <= limit) {
    auto chunk = co_await s.next();
    if (!chunk) {
      break;
    }
    for (const auto& b : chunk->buffers) {
      out.body().append(static_cast<const char*>(b.data()), b.size());
    }
  }
  out.prepare_payload();
  co_return out;
}

}  // namespace

rt::Task<Response> RouteTable::call(Peer peer, Request req) const {
  auto found = find(req.method(), split_target(req.target()).path);
  if (auto early = screen(peer, req, found)) {
    co_return std::move(*early);
  }
  // screen returning nothing guarantees a non-null route. It points into routes_, so the table
  // must outlive this coroutine.
  const Route& route = *found.route;
  if (req.body().size() > route.body_limit) {
    co_return body_too_large(route);
  }
  // Read now, because req is moved into ctx next.
  bool head = req.method() == http::verb::head;
  Ctx ctx{state_, peer, std::move(req), std::move(found.params)};
  Response res;
  if (const auto* h = std::get_if<HttpHandler>(&route.handler)) {
    res = co_await (*h)(std::move(ctx));
  } else if (const auto* s = std::get_if<StreamHandler>(&route.handler)) {
    // The caller's own time limit bounds a body that never ends.
    res = co_await collect_stream(co_await (*s)(std::move(ctx)), route.body_limit);
  } else {
    res = text_reply(http::status::upgrade_required, "This route needs a WebSocket connection");
  }
  if (head) {
    strip_body_for_head(res);
  }
  co_return res;
}

}  // namespace server
