// The message dialogs of the window module.
#include "platform/linux/gtk/dialog.h"

#include <gtk/gtk.h>

#include <clocale>
#include <memory>

namespace platform::gtk {

namespace {

struct WidgetDeleter {
  void operator()(GtkWidget* w) const { gtk_widget_destroy(w); }
};
using Dialog_ptr = std::unique_ptr<GtkWidget, WidgetDeleter>;

struct ListDeleter {
  void operator()(GList* l) const { g_list_free(l); }
};
using List_ptr = std::unique_ptr<GList, ListDeleter>;

GtkMessageType message_type(DialogLevel level) {
  switch (level) {
    case DialogLevel::Info: return GTK_MESSAGE_INFO;
    case DialogLevel::Warning: return GTK_MESSAGE_WARNING;
    case DialogLevel::Error: return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_INFO;
}

// The application's visible main window, so the dialog sits over it and
// belongs to it; none before the window exists.
GtkWindow* main_window() {
  List_ptr windows(gtk_window_list_toplevels());
  for (GList* l = windows.get(); l != nullptr; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    if (!GTK_IS_DIALOG(w) && gtk_widget_get_visible(GTK_WIDGET(w)) &&
        gtk_window_get_window_type(w) == GTK_WINDOW_TOPLEVEL) {
      return w;
    }
  }
  return nullptr;
}

int run(const std::string& title, const std::string& message, DialogLevel level, GtkButtonsType buttons,
        int default_response) {
  if (!start()) {
    return GTK_RESPONSE_NONE;  // no display: nothing can be shown
  }
  GtkWindow* parent = main_window();
  Dialog_ptr dialog(
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, message_type(level), buttons, "%s", message.c_str()));
  gtk_window_set_title(GTK_WINDOW(dialog.get()), title.c_str());
  if (parent == nullptr) {
    gtk_window_set_position(GTK_WINDOW(dialog.get()), GTK_WIN_POS_CENTER);
  }
  if (default_response != GTK_RESPONSE_NONE) {
    gtk_dialog_set_default_response(GTK_DIALOG(dialog.get()), default_response);
  }
  int response = gtk_dialog_run(GTK_DIALOG(dialog.get()));
  dialog.reset();
  // Let the dialog disappear from the screen before the caller goes on (often
  // to end the process).
  while (gtk_events_pending()) {
    gtk_main_iteration();
  }
  return response;
}

}  // namespace

bool run_dialog(const std::string& title, const std::string& message, DialogLevel level, bool yes_no) {
  if (yes_no) {
    return run(title, message, level, GTK_BUTTONS_YES_NO, GTK_RESPONSE_NONE) == GTK_RESPONSE_YES;
  }
  run(title, message, level, GTK_BUTTONS_OK, GTK_RESPONSE_OK);
  return false;
}

bool start() {
  if (!gtk_init_check(nullptr, nullptr)) {
    return false;
  }
  // GTK sets every locale category from the environment; other threads read
  // and write numbers in the C locale.
  std::setlocale(LC_NUMERIC, "C");
  return true;
}

}  // namespace platform::gtk
