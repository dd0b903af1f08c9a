#pragma once
// The finished route table: the routes with their state, matched by raw path
// (":param" one non-empty segment, "*rest" the non-empty rest), the most
// specific pattern first, then by method. `call` is the in-process entry point:
// a whole request in, the response a network client would get out.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/routes.h"

namespace server {

class RouteTable {
 public:
  RouteTable(std::vector<Route> routes, AppState state);

  struct Lookup {
    const Route* route = nullptr;  // the route to run
    PathParams params;
    bool path_known = false;             // some route has this path (405 when `route` is null)
    std::vector<http::verb> allowed;     // for the Allow header of a 405
    bool bad_params = false;             // a parameter is not valid text (400)
  };
  Lookup find(http::verb method, std::string_view raw_path) const;

  // What every request ahead of its handler gets: the guard, 404, 405, a bad
  // parameter, the JSON content type and the body limit. Nothing: go on.
  std::optional<Response> screen(const Peer& peer, const http::request_header<>& head, const Lookup& found) const;

  const AppState& state() const { return state_; }
  const std::vector<Route>& routes() const { return routes_; }

  // The in-process entry point (extensions' API calls): guard included, so
  // the request carries a Host header and the key like any other.
  rt::Task<Response> call(Peer peer, Request req) const;

 private:
  struct Segment {
    enum class Kind { Static, Param, Rest } kind;
    std::string text;  // the static text or the parameter's name
  };
  struct Compiled {
    std::vector<Segment> segments;
  };
  std::optional<PathParams> match(const Compiled& c, const std::vector<std::string_view>& parts) const;

  std::vector<Route> routes_;
  std::vector<Compiled> compiled_;
  AppState state_;
};

// The refusal of a body over the route's limit, and of one that failed to
// arrive: the route's own reply where it has one.
Response body_too_large(const Route& route);
Response body_unreadable(const Route& route, std::string_view cause);

// HEAD answered by a GET handler: the headers with the length, no body bytes.
void strip_body_for_head(Response& res);

}  // namespace server
