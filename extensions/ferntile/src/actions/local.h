#pragma once
// The operations behind the local action kinds, once the dispatcher has read
// their fields. Each gives nothing on success or a message text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rt/json.h"

namespace ferntile::actions {

std::optional<std::string> press_keys(std::string_view chord);
// One chord's events: modifiers down in table order, the key (when there is
// one) down and up, the modifiers up in reverse.
std::optional<std::string> post_chord(std::uint8_t modifiers, std::optional<std::uint16_t> key);
std::optional<std::string> type_text(std::string_view text);
std::optional<std::string> media_key(std::string_view name);
std::optional<std::string> window_action(std::string_view name);
std::optional<std::string> show_desktop();
std::optional<std::string> system_action(std::string_view value, bool hold);
// `target` trimmed and not empty.
std::optional<std::string> open_target(std::string_view target);
// `program` trimmed and not empty; `args` and `dir` trimmed, maybe empty.
std::optional<std::string> run_command(std::string_view program, std::string_view args, std::string_view dir);
// The "appvol" kind: always a text for the phone.
std::string app_volume(const rt::Json& action);

}  // namespace ferntile::actions
