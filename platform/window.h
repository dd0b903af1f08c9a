#pragma once
// The window module: what needs GTK and WebKit (the application's window and
// the message dialogs) is a shared module of its own, quillmar-window.so,
// loaded the first time a window or a dialog is wanted, so a run without a
// window never maps those libraries. Found through the program's run path:
// next to the executable in a build, in ../lib/quillmar once installed.

#include <functional>
#include <string>
#include <vector>

#include "platform/dialog.h"
#include "platform/display.h"
#include "rt/error.h"

namespace platform {

// The window the module opens, and what it asks of the program.
struct WindowRequest {
  std::string url;             // the page it shows
  std::string close_question;  // asked before closing while `is_streaming`
  std::function<bool()> is_streaming;
  std::function<void()> quit;  // closing is confirmed: clean up and end the process
  // The monitors the user looks at (every one but the virtual display), in
  // pixels; the window opens on one of them. Called on the main thread.
  std::function<std::vector<Monitor>()> seen_monitors;
};

// The module's entry points; each runs on the main thread.
struct WindowModule {
  bool (*start_gtk)();
  // A message with one OK button, or a question with Yes and No (true only for Yes).
  bool (*run_dialog)(const std::string& title, const std::string& message, DialogLevel level, bool yes_no);
  // Shows the window and runs its loop; comes back only with why the window
  // or its view could not be made.
  std::string (*run_window)(const WindowRequest& request);
};

// The name the module exports its entry points under.
inline constexpr const char* WINDOW_MODULE_ENTRY = "quillmar_window_module";

// The module, loaded on the first call and kept; an error naming the module
// and the loader's reason when it cannot be. The fake has none.
rt::Result<const WindowModule*> window_module();

}  // namespace platform
