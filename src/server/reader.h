#pragma once
// Reading a request into a record (server/records.h) and refusing it when it
// does not fit, with the same statuses and texts on every route:
//   415 the Content-Type is not JSON, 413 the body is over the route's limit,
//   400 the body cannot be read or is not JSON, or the query string does not
//   fit, 422 well-formed JSON of the wrong shape.
// A JSON body is an object (keys matched exactly, unknown keys skipped, a
// field given twice refused) or an array of the fields in the record's order.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rt/json.h"
#include "rt/json_strict.h"
#include "server/records.h"
#include "server/routes.h"

namespace server {

// The refusals, shared with the HTTP session (which applies the limits while reading).
Response unsupported_media_type();
Response body_too_large();
Response body_unreadable(std::string_view cause);
Response json_unparsable(std::string_view detail);
Response json_unfit(std::string_view detail);
Response query_unfit(std::string_view detail);

// "application/json", "application/x+json; charset=utf-8", ... (case ignored).
bool is_json_content_type(const http::request_header<>& head);

// The form-encoded pairs of the query string, decoded ("+" is a space).
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view target);

namespace reader {

struct Body {
  std::string_view text;
  rt::StrictJson json;
};

// Content type and JSON syntax; the body itself was limited when it was read.
std::variant<Body, Response> parse_body(const Request& req);

// " at line L column C" for a byte offset into the text.
std::string position(std::string_view text, std::size_t offset);
// "integer `5`", "string \"x\"", "map", ... for error texts.
std::string describe(const rt::Json& v);

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
constexpr std::string_view expected_name() {
  if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return "u64";
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return "u32";
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return "i32";
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return "i64";
  } else {
    static_assert(sizeof(T) == 0, "no reader for this field type");
  }
}

// What is wrong with a field's value (a type of its own, so that text fields
// can be read too).
struct Wrong {
  std::string text;
};

// One JSON value as a field's type, or what is wrong with it.
template <class T>
std::variant<T, Wrong> convert(const rt::Json& v) {
  if constexpr (is_optional<T>::value) {
    if (v.is_null()) {
      return T{};
    }
    auto inner = convert<typename T::value_type>(v);
    if (auto* e = std::get_if<Wrong>(&inner)) {
      return std::move(*e);
    }
    return T{std::move(std::get<0>(inner))};
  } else {
    std::string wrong = "invalid type: " + describe(v) + ", expected " + std::string(expected_name<T>());
    if constexpr (std::is_same_v<T, bool>) {
      if (v.is_boolean()) {
        return v.get<bool>();
      }
      return Wrong{wrong};
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (v.is_string()) {
        return v.get<std::string>();
      }
      return Wrong{wrong};
    } else {
      if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (std::cmp_less_equal(u, std::numeric_limits<T>::max())) {
          return static_cast<T>(u);
        }
      } else if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (std::cmp_greater_equal(i, std::numeric_limits<T>::min()) &&
            std::cmp_less_equal(i, std::numeric_limits<T>::max())) {
          return static_cast<T>(i);
        }
      } else {
        return Wrong{wrong};
      }
      return Wrong{"invalid value: " + describe(v) + ", expected " + std::string(expected_name<T>())};
    }
  }
}

template <class R>
std::variant<R, std::string> fill(const Body& body) {
  const rt::Json& v = body.json.value;
  constexpr auto fields = R::fields();
  constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
  R out{};
  std::string error;
  auto at_end = position(body.text, body.json.end);
  if (v.is_object()) {
    auto one = [&](const auto& f) {
      if (!error.empty()) {
        return;
      }
      using T = std::remove_reference_t<decltype(out.*(f.member))>;
      for (const auto& d : body.json.duplicates) {
        if (d.object.empty() && d.key == f.name) {
          error = "duplicate field `" + std::string(f.name) + "`" + position(body.text, d.offset);
          return;
        }
      }
      auto it = v.find(std::string(f.name));
      if (it == v.end()) {
        if constexpr (!is_optional<T>::value) {
          error = "missing field `" + std::string(f.name) + "`" + at_end;
        }
        return;
      }
      auto c = convert<T>(*it);
      if (auto* e = std::get_if<Wrong>(&c)) {
        error = std::string(f.name) + ": " + e->text + at_end;
        return;
      }
      out.*(f.member) = std::move(std::get<0>(c));
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, fields);
  } else if (v.is_array()) {
    if (v.size() != count) {
      return "invalid length " + std::to_string(v.size()) + ", expected struct " + std::string(R::NAME) + " with " +
             std::to_string(count) + (count == 1 ? " element" : " elements") + at_end;
    }
    std::size_t i = 0;
    auto one = [&](const auto& f) {
      const rt::Json& item = v[i++];
      if (!error.empty()) {
        return;
      }
      using T = std::remove_reference_t<decltype(out.*(f.member))>;
      auto c = convert<T>(item);
      if (auto* e = std::get_if<Wrong>(&c)) {
        error = std::string(f.name) + ": " + e->text + at_end;
        return;
      }
      out.*(f.member) = std::move(std::get<0>(c));
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, fields);
  } else {
    return "invalid type: " + describe(v) + ", expected struct " + std::string(R::NAME) + at_end;
  }
  if (!error.empty()) {
    return error;
  }
  return out;
}

}  // namespace reader

// The record from the JSON body, or the refusal to send.
template <class R>
std::variant<R, Response> read_json(const Request& req) {
  auto body = reader::parse_body(req);
  if (auto* refusal = std::get_if<Response>(&body)) {
    return std::move(*refusal);
  }
  auto r = reader::fill<R>(std::get<reader::Body>(body));
  if (auto* e = std::get_if<std::string>(&r)) {
    return json_unfit(*e);
  }
  return std::move(std::get<R>(r));
}

// For the routes that treat an unreadable body as no body.
template <class R>
std::optional<R> read_json_or_none(const Request& req) {
  auto r = read_json<R>(req);
  if (auto* v = std::get_if<R>(&r)) {
    return std::move(*v);
  }
  return std::nullopt;
}

// The record from the query string, or the refusal to send.
template <class R>
std::variant<R, Response> read_query(const Request& req) {
  auto pairs = query_pairs(req.target());
  R out{};
  std::string error;
  auto one = [&](const auto& f) {
    if (!error.empty()) {
      return;
    }
    using T = std::remove_reference_t<decltype(out.*(f.member))>;
    static_assert(std::is_same_v<T, std::string> || std::is_same_v<T, std::optional<std::string>>,
                  "query fields are text");
    const std::string* found = nullptr;
    for (const auto& [k, v] : pairs) {
      if (k == f.name) {
        if (found != nullptr) {
          error = "duplicate field `" + std::string(f.name) + "`";
          return;
        }
        found = &v;
      }
    }
    if (found == nullptr) {
      if constexpr (std::is_same_v<T, std::string>) {
        error = "missing field `" + std::string(f.name) + "`";
      }
      return;
    }
    out.*(f.member) = *found;
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, R::fields());
  if (!error.empty()) {
    return query_unfit(error);
  }
  return out;
}

namespace detail {
template <class R, class F>
rt::Task<Response> run_with_json(F f, Ctx ctx) {
  auto r = read_json<R>(ctx.req);
  if (auto* refusal = std::get_if<Response>(&r)) {
    co_return std::move(*refusal);
  }
  co_return co_await f(std::move(ctx), std::move(std::get<R>(r)));
}
template <class R, class F>
rt::Task<Response> run_with_query(F f, Ctx ctx) {
  auto r = read_query<R>(ctx.req);
  if (auto* refusal = std::get_if<Response>(&r)) {
    co_return std::move(*refusal);
  }
  co_return co_await f(std::move(ctx), std::move(std::get<R>(r)));
}
}  // namespace detail

// A handler `f(Ctx, R) -> Task<Response>` that runs only once its record was read.
template <class R, class F>
HttpHandler with_json(F f) {
  return [f](Ctx ctx) { return detail::run_with_json<R>(f, std::move(ctx)); };
}
template <class R, class F>
HttpHandler with_query(F f) {
  return [f](Ctx ctx) { return detail::run_with_query<R>(f, std::move(ctx)); };
}

// A POST route with a JSON body read into R.
template <class R, class F>
Route post_json(std::string pattern, F f) {
  Route r = post(std::move(pattern), with_json<R>(std::move(f)));
  r.json_body = true;
  return r;
}

}  // namespace server
