/*
 * Turns one extension's JSON value into an ExtSettings, refusing a wrongly typed flag and repeated
 * known fields.
 */
#include "settings/ext_settings.h"

#include <algorithm>

namespace settings {

rt::Result<ExtSettings> ExtSettings::from_json(const rt::Json& v, const std::vector<std::string>& duplicated_keys) {
  if (!v.is_object()) {
    return rt::Error("extension settings: expected an object");
  }
  // A parsed object holds one value per key, so repeats show only in the caller's list; those of
  // other keys are let through.
  for (const auto& k : duplicated_keys) {
    if (k == "enabled" || k == "config") {
      return rt::Error("extension settings: duplicate field `" + k + "`");
    }
  }
  ExtSettings s;
  if (auto it = v.find("enabled"); it != v.end()) {
    if (it->is_boolean()) {
      s.enabled = it->get<bool>();
    } else if (!it->is_null()) {
      return rt::Error("extension settings: `enabled` must be a boolean");
    }
  }
  if (auto it = v.find("config"); it != v.end()) {
    s.config = *it;
  }
  return s;
}

}  // namespace settings
