#pragma once
// Reading the members of OBS's answers and of the panel's cells.

#include <string>

#include "base/text.h"
#include "rt/json.h"
#include "rt/text.h"

namespace ferntile::obs {

// True only when the member is the JSON value true.
inline bool flag(const rt::Json& obj, const char* key) {
  const rt::Json* v = rt::member(obj, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// The member's text without surrounding white space; "" when it is no text.
inline std::string trimmed(const rt::Json& obj, const char* key) {
  return std::string(rt::trim(str_field(obj, key)));
}

// The member, or null when it is missing.
inline const rt::Json& member_or_null(const rt::Json& obj, const char* key) {
  static const rt::Json null_value;
  const rt::Json* v = rt::member(obj, key);
  return v == nullptr ? null_value : *v;
}

}  // namespace ferntile::obs
