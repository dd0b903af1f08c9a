#include "input/input.h"

namespace input::macos_backend {

void inject(const ScreenRect&, const PointerSample&) {}

}  // namespace input::macos_backend
