#pragma once
// The main window: one GTK window titled "Quillmar" showing the desktop page
// in a WebKitGTK view. Runs on the main thread.

#include <cstdint>
#include <functional>
#include <string>

#include "rt/error.h"

namespace ui {

// Shows the window and runs its event loop; ends the process with status 0
// once the window is closed (after `clean_up`, which runs at most once).
// Returns only when the window or its web view cannot be created.
rt::Result<void> run(std::uint16_t port, std::function<bool()> is_streaming, std::function<void()> clean_up);

// A modal error dialog with one OK button.
void show_error(const std::string& title, const std::string& message);

}  // namespace ui
