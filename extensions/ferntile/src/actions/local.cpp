// The local operations are not built yet: each refuses with one text.

#include "actions/local.h"

namespace ferntile::actions {

namespace {
// Each function below builds its own std::string from this text, so the caller owns what it gets.
constexpr const char* NOT_YET = "この動作はまだ使えません";
}

// The arguments have no names because nothing reads them: the answer is the same for any input,
// empty ones included.
std::optional<std::string> press_keys(std::string_view) { return NOT_YET; }
std::optional<std::string> type_text(std::string_view) { return NOT_YET; }
std::optional<std::string> media_key(std::string_view) { return NOT_YET; }
std::optional<std::string> window_action(std::string_view) { return NOT_YET; }
std::optional<std::string> system_action(std::string_view, bool) { return NOT_YET; }
std::optional<std::string> open_target(std::string_view) { return NOT_YET; }
std::optional<std::string> run_command(std::string_view, std::string_view, std::string_view) { return NOT_YET; }
std::string app_volume(const rt::Json&) { return NOT_YET; }

}  // namespace ferntile::actions
