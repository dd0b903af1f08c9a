// The window module's one exported symbol: the table of its entry points.
#include "platform/linux/gtk/dialog.h"
#include "platform/window.h"
#include "ui/gtk/window.h"

namespace {

bool start_gtk() { return platform::gtk::start(); }

constexpr platform::WindowModule ENTRIES{
    .start_gtk = start_gtk,
    .run_dialog = platform::gtk::run_dialog,
    .run_window = ui::gtk::run_window,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const platform::WindowModule* quillmar_window_module() {
  return &ENTRIES;
}
