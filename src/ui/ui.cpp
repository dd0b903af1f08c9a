#include "ui/ui.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>

#include "lang.h"
#include "platform/dialog.h"

namespace ui {

namespace {

constexpr lang::Texts CLOSE_QUESTION = {"配信中です。終了しますか？", "Quillmar is streaming. Quit anyway?",
                                        "화면을 전송 중입니다. 종료할까요?"};

struct Window {
  std::function<bool()> is_streaming;
  std::function<void()> clean_up;
  bool cleaned = false;
};

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  if (w->is_streaming && w->is_streaming()) {
    if (!platform::ask_yes_no("Quillmar", std::string(lang::pick(CLOSE_QUESTION, lang::os())),
                              platform::DialogLevel::Warning)) {
      return TRUE;  // keep the window
    }
  }
  if (!w->cleaned) {
    w->cleaned = true;
    if (w->clean_up) {
      w->clean_up();
    }
  }
  std::fflush(stdout);
  std::exit(0);
}

}  // namespace

rt::Result<void> run(std::uint16_t port, std::function<bool()> is_streaming, std::function<void()> clean_up) {
  if (!gtk_init_check(nullptr, nullptr)) {
    return rt::Error("cannot open the window: no display");
  }
  static Window state;
  state.is_streaming = std::move(is_streaming);
  state.clean_up = std::move(clean_up);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) {
    return rt::Error("cannot create the window");
  }
  gtk_window_set_title(GTK_WINDOW(window), "Quillmar");
  gtk_window_set_default_size(GTK_WINDOW(window), 390, 770);
  GtkWidget* view = webkit_web_view_new();
  if (view == nullptr) {
    return rt::Error("cannot create the web view");
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  std::string url = "http://localhost:" + std::to_string(port) + "/";
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &state);
  gtk_widget_show_all(window);
  gtk_main();
  return {};
}

void show_error(const std::string& title, const std::string& message) {
  platform::show_message(title, message, platform::DialogLevel::Error);
}

}  // namespace ui
