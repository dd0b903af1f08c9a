#pragma once
// The operations behind the local action kinds, once the dispatcher has read
// their fields. Each fails with a message text for the phone.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "rt/error.h"
#include "rt/json.h"

namespace ferntile::actions {

rt::Result<void> press_keys(std::string_view chord);
// One chord's events: modifiers down in table order, the key (when there is
// one) down and up, the modifiers up in reverse.
rt::Result<void> post_chord(std::uint8_t modifiers, std::optional<std::uint16_t> key);
rt::Result<void> type_text(std::string_view text);
rt::Result<void> media_key(std::string_view name);
rt::Result<void> window_action(std::string_view name);
rt::Result<void> show_desktop();
// Tells of a failure found after the operation returned (the phone's toast).
using Later = std::function<void(const std::string& text)>;
rt::Result<void> system_action(std::string_view value, bool hold, const Later& later);
// `target` trimmed and not empty.
rt::Result<void> open_target(std::string_view target);
// `program` trimmed and not empty; `args` and `dir` trimmed, maybe empty.
rt::Result<void> run_command(std::string_view program, std::string_view args, std::string_view dir);
// The "appvol" kind: always a text for the phone.
std::string app_volume(const rt::Json& action);

}  // namespace ferntile::actions
