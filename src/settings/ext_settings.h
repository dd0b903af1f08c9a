#pragma once
// One value of the "extensions" map of settings.json: the extension's enabled
// flag (unset: its manifest's default applies) and its saved configuration.

#include <optional>
#include <string>

#include "rt/error.h"
#include "rt/json.h"

namespace settings {

struct ExtSettings {
  std::optional<bool> enabled;
  rt::Json config = nullptr;  // null: none

  // Reads an object with optional "enabled" (boolean or null) and "config";
  // other members are skipped. `duplicated_key` names a member given twice.
  static rt::Result<ExtSettings> from_json(const rt::Json& v, const std::vector<std::string>& duplicated_keys);
  bool operator==(const ExtSettings&) const = default;
};

}  // namespace settings
