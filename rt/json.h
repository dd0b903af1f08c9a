#pragma once
// JSON on the wire: compact, keys sorted (nlohmann::json keeps objects in a
// std::map), invalid UTF-8 replaced rather than thrown.

#include <string>

#include <nlohmann/json.hpp>

namespace rt {

using Json = nlohmann::json;

inline std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }
inline std::string dump_pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }

// Parses text, or gives a discarded value when it is not JSON.
inline Json parse_or_discarded(std::string_view text) { return Json::parse(text, nullptr, false); }

// Small readers for message fields.
inline const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) {
    return nullptr;
  }
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

inline const std::string* text_member(const Json& obj, const char* key) {
  const Json* m = member(obj, key);
  return m != nullptr && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// A JSON number as a double, or nothing for any other kind.
inline std::optional<double> number_member(const Json& obj, const char* key) {
  const Json* m = member(obj, key);
  if (m == nullptr || !m->is_number()) {
    return std::nullopt;
  }
  return m->get<double>();
}

}  // namespace rt
