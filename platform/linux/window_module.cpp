// Loads the window module once, on first use: the program itself links none
// of GTK and WebKit.
#include "platform/window.h"
#include "rt/module.h"

namespace platform {

rt::Result<const WindowModule*> window_module() {
  static const rt::Result<const WindowModule*> loaded =
      rt::load_module<WindowModule>("the window module", "quillmar-window.so", WINDOW_MODULE_ENTRY);
  return loaded;
}

bool start_gtk() {
  auto module = window_module();
  return module && (*module)->start_gtk();
}

void show_message(const std::string& title, const std::string& message, DialogLevel level) {
  if (auto module = window_module()) {
    (*module)->run_dialog(title, message, level, false);
  }
}

bool ask_yes_no(const std::string& title, const std::string& question, DialogLevel level) {
  auto module = window_module();
  return module && (*module)->run_dialog(title, question, level, true);
}

}  // namespace platform
