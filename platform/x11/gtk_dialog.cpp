/*
 * Shows modal GTK message boxes and blocks until the user answers. Both public calls go through
 * run_dialog, which initialises GTK, builds the box, runs it and destroys it; they differ in the
 * buttons and in what they make of the response.
 */
#include <gtk/gtk.h>

#include "platform/dialog.h"

namespace platform {

namespace {

GtkMessageType message_type(DialogLevel level) {
  switch (level) {
    case DialogLevel::Info: return GTK_MESSAGE_INFO;
    case DialogLevel::Warning: return GTK_MESSAGE_WARNING;
    case DialogLevel::Error: return GTK_MESSAGE_ERROR;
  }
  return GTK_MESSAGE_INFO;
}

int run_dialog(const std::string& title, const std::string& message, DialogLevel level, GtkButtonsType buttons) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return GTK_RESPONSE_NONE;  // no display: nothing can be shown
  }
  // The message goes in as an argument of "%s", so percent signs in it are shown as they are.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, message_type(level), buttons, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // No main loop runs after this, so the box could stay on screen unless its pending events are
  // handled here.
  while (gtk_events_pending()) {
    gtk_main_iteration();
  }
  return response;
}

}  // namespace

void show_message(const std::string& title, const std::string& message, DialogLevel level) {
  run_dialog(title, message, level, GTK_BUTTONS_OK);
}

// Closing the box, or having no display to show it on, counts as a no.
bool ask_yes_no(const std::string& title, const std::string& question, DialogLevel level) {
  return run_dialog(title, question, level, GTK_BUTTONS_YES_NO) == GTK_RESPONSE_YES;
}

}  // namespace platform
