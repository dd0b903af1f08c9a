#pragma once
// The main window: one GTK window titled "Quillmar" showing the desktop page
// in a WebKitGTK view. Runs on the main thread. GTK and WebKit are in the
// window module (platform/window.h), loaded by the first of these calls; when
// it cannot be loaded, there is no window, as without a display.

#include <cstdint>
#include <functional>
#include <string>

#include "rt/error.h"

namespace ui {

// Shows the window on the desktop page of the server on `port` and runs its
// event loop. Closing the window asks first while `is_streaming` answers true;
// then `clean_up` runs (at most once) and the process ends with status 0.
// Returns only when the window or its web view cannot be created.
rt::Result<void> run(std::uint16_t port, std::function<bool()> is_streaming, std::function<void()> clean_up);

// Whether a display for the window can be opened (GTK starts on it).
bool display_available();

// A modal error dialog with one OK button, for start-up failures before the
// window exists; returns when it is dismissed.
void show_error(const std::string& title, const std::string& message);

}  // namespace ui
