// Keys, text and media keys (not built yet).

#include "actions/local.h"

namespace ferntile::actions {

namespace {
constexpr const char* NOT_YET = "この動作はまだ使えません";
}

std::optional<std::string> press_keys(std::string_view) { return NOT_YET; }
std::optional<std::string> post_chord(std::uint8_t, std::optional<std::uint16_t>) { return NOT_YET; }
std::optional<std::string> type_text(std::string_view) { return NOT_YET; }
std::optional<std::string> media_key(std::string_view) { return NOT_YET; }

}  // namespace ferntile::actions
