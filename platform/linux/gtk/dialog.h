#pragma once
// GTK's start and message dialogs, inside the window module (the program
// reaches them through platform/dialog.h).

#include <string>

#include "platform/dialog.h"

namespace platform::gtk {

// Starts GTK on this thread (again is harmless); false without a display.
bool start();

// A message with OK, or a question with Yes and No: true only for Yes.
bool run_dialog(const std::string& title, const std::string& message, DialogLevel level, bool yes_no);

}  // namespace platform::gtk
