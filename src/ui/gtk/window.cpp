// The application's window, inside the window module: one GTK window titled
// "Quillmar" showing the desktop page in a WebKitGTK view.
#include "ui/gtk/window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/glib.h"
#include "platform/linux/gtk/dialog.h"
#include "ui/message.h"
#include "ui/size.h"

namespace ui::gtk {

namespace {

// Gives the page `window.ipc.postMessage(text)`, only on the application's own
// address and only in the top frame; anything else sees no `window.ipc`.
// OWN_ADDRESS is replaced by the window URL.
constexpr std::string_view IPC_SCRIPT = R"JS((() => {
  const own = "OWN_ADDRESS";
  if (!location.href.startsWith(own)) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;
  if (!handler) return;
  const ipc = Object.freeze({ postMessage: (message) => handler.postMessage(String(message)) });
  Object.defineProperty(window, "ipc", { value: ipc, writable: false, configurable: false });
})();)JS";

struct Window {
  const platform::WindowRequest& request;
  GtkWindow* window = nullptr;  // owned by GTK; lives until the process ends
  WebKitWebView* view = nullptr;
  bool asking = false;  // the close question is open
  bool placed = false;  // the first showing was checked
};

struct ScriptDeleter {
  void operator()(WebKitUserScript* s) const { webkit_user_script_unref(s); }
};
using UserScript_ptr = std::unique_ptr<WebKitUserScript, ScriptDeleter>;

std::optional<Screen> monitor_screen(GdkMonitor* monitor) {
  if (monitor == nullptr) {
    return std::nullopt;
  }
  // GDK reports monitor geometry in logical points already (device pixels
  // divided by the monitor's scale factor).
  GdkRectangle g{};
  gdk_monitor_get_geometry(monitor, &g);
  return Screen{{static_cast<double>(g.x), static_cast<double>(g.y)},
                {static_cast<double>(g.width), static_cast<double>(g.height)}};
}

int monitor_scale(GdkMonitor* monitor) { return std::max(1, gdk_monitor_get_scale_factor(monitor)); }

// The monitor the window opens on: the primary one, else the first.
GdkMonitor* main_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) {
    return nullptr;
  }
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (m == nullptr && gdk_display_get_n_monitors(display) > 0) {
    m = gdk_display_get_monitor(display, 0);
  }
  return m;
}

void resize(Window& w, UiEvent::Resize r) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  GdkMonitor* monitor = gdk != nullptr ? gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk) : nullptr;
  auto screen = monitor_screen(monitor);
  auto size = resize_size({r.width, r.height}, screen ? std::optional<Size>(screen->size) : std::nullopt);
  gtk_window_resize(w.window, static_cast<int>(std::lround(size.width)), static_cast<int>(std::lround(size.height)));
  if (!screen || gdk == nullptr) {
    return;
  }
  // The frame as it is now: the new size is applied later by GTK.
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  double s = monitor_scale(monitor);
  double own = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w.window)));
  Size outer{std::round(frame.width * own) / s, std::round(frame.height * own) / s};
  Point position{frame.x * own / s, frame.y * own / s};
  if (auto to = keep_on_screen(position, outer, *screen)) {
    gtk_window_move(w.window, static_cast<int>(std::lround(to->x)), static_cast<int>(std::lround(to->y)));
  }
}

// A window manager may open the window on the virtual display (Xorg lists a
// monitor of ours first where no output is primary) or off every monitor:
// then it moves onto the monitor the user looks at. Only X11 lets a program
// place its window.
void place_where_seen(Window& w) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (!w.request.seen_monitors || gdk == nullptr ||
      std::string_view(G_OBJECT_TYPE_NAME(gdk_window_get_display(gdk))) != "GdkX11Display") {
    return;
  }
  // Monitors come in pixels, the window's places in its points.
  const double own = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w.window)));
  std::vector<Screen> seen;
  std::optional<std::size_t> primary;
  for (const auto& m : w.request.seen_monitors()) {
    if (m.primary) {
      primary = seen.size();
    }
    seen.push_back(Screen{{m.x / own, m.y / own}, {m.width / own, m.height / own}});
  }
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  const Point position{static_cast<double>(frame.x), static_cast<double>(frame.y)};
  const Size outer{static_cast<double>(frame.width), static_cast<double>(frame.height)};
  if (auto to = onto_seen_monitor(position, outer, seen, primary)) {
    gtk_window_move(w.window, static_cast<int>(std::lround(to->x)), static_cast<int>(std::lround(to->y)));
  }
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  if (!w.placed) {
    w.placed = true;
    place_where_seen(w);
  }
  return FALSE;
}

void handle_event(Window& w, const UiEvent& e) {
  std::visit([&w](const UiEvent::Resize& r) { resize(w, r); }, e.value);
}

struct Posted {
  Window* window;
  UiEvent event;
};

// Hands the event to the main loop; it is handled on the main thread. The
// loop owns the event until its destroy function runs.
void post_event(Window& w, UiEvent e) {
  auto posted = std::make_unique<Posted>(Posted{&w, std::move(e)});
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* p = static_cast<Posted*>(data);
        handle_event(*p->window, p->event);
        return G_SOURCE_REMOVE;
      },
      posted.release(), [](gpointer data) { delete static_cast<Posted*>(data); });
}

void on_ipc_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& w = *static_cast<Window*>(data);
  const char* uri = webkit_web_view_get_uri(w.view);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (uri == nullptr || value == nullptr || !jsc_value_is_string(value)) {
    return;
  }
  platform::glib::CharsPtr body(jsc_value_to_string(value));
  if (!body) {
    return;
  }
  if (auto event = read_message(uri, w.request.url, body.get())) {
    post_event(w, std::move(*event));
  }
}

void handle_close(Window& w) {
  if (w.asking) {
    return;  // the question is already on screen
  }
  if (w.request.is_streaming && w.request.is_streaming()) {
    w.asking = true;
    bool quit = platform::gtk::run_dialog("Quillmar", w.request.close_question, platform::DialogLevel::Warning, true);
    w.asking = false;
    if (!quit) {
      return;
    }
  }
  w.request.quit();  // ends the process: the server, set-up and capture threads still run
}

// The page's alert() and confirm() as the application's own dialogs: WebKit's
// draw inside the view, and a window the phone's size clips their text.
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  const char* text = webkit_script_dialog_get_message(dialog);
  std::string message = text != nullptr ? text : "";
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      platform::gtk::run_dialog("Quillmar", message, platform::DialogLevel::Info, false);
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(
          dialog, platform::gtk::run_dialog("Quillmar", message, platform::DialogLevel::Warning, true));
      return TRUE;
    default:
      return FALSE;  // prompts and leave-page questions: WebKit's own
  }
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  handle_close(*static_cast<Window*>(data));
  return TRUE;  // the window is never destroyed by GTK; the process ends instead
}

}  // namespace

std::string run_window(const platform::WindowRequest& request) {
  if (!platform::gtk::start()) {
    return "cannot open the window: no display";
  }
  // The pages are dark: GTK's light theme would show in their drop-down
  // lists (the network choice) and dialogs.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
  Window w{request};

  GdkMonitor* monitor = main_monitor();
  auto screen = monitor_screen(monitor);
  auto size = initial_size(screen ? std::optional<Size>(screen->size) : std::nullopt);

  w.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (w.window == nullptr) {
    return "cannot create the window";
  }
  gtk_window_set_title(w.window, "Quillmar");
  gtk_window_set_default_size(w.window, static_cast<int>(std::lround(size.width)),
                              static_cast<int>(std::lround(size.height)));
  gtk_widget_queue_draw(GTK_WIDGET(w.window));

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string source(IPC_SCRIPT);
  source.replace(source.find("OWN_ADDRESS"), std::string_view("OWN_ADDRESS").size(), request.url);  // plain ASCII
  // WebKit's patterns match a host without its port; the script itself checks
  // the whole address.
  const char* allow[] = {"http://localhost/*", nullptr};
  UserScript_ptr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
  webkit_user_content_manager_add_script(content, script.get());
  g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(on_ipc_message), &w);
  webkit_user_content_manager_register_script_message_handler(content, "ipc");

  // The view takes the content manager's reference.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  if (view == nullptr) {
    gtk_widget_destroy(GTK_WIDGET(w.window));
    return "cannot create the web view";
  }
  w.view = WEBKIT_WEB_VIEW(view);
  gtk_container_add(GTK_CONTAINER(w.window), view);
  g_signal_connect(w.view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
  webkit_web_view_load_uri(w.view, request.url.c_str());
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), &w);
  g_signal_connect(w.window, "map-event", G_CALLBACK(on_map), &w);
  gtk_widget_show_all(GTK_WIDGET(w.window));
  gtk_main();
  // Not reached: the loop ends only with the process.
  return {};
}

}  // namespace ui::gtk
