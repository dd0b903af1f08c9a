#pragma once
// The application's window, inside the window module (the program reaches it
// through ui::run).

#include <string>

#include "platform/window.h"

namespace ui::gtk {

// Shows the window on `request.url` and runs GTK's loop on this thread; comes
// back only with why the window or its view could not be made.
std::string run_window(const platform::WindowRequest& request);

}  // namespace ui::gtk
