// Macros ("multi") are not built yet: a press of one does nothing.

#include "actions/actions.h"

namespace ferntile::actions {

void start_macro(const ActionContext&, const Json&, const std::string&) {}

}  // namespace ferntile::actions
