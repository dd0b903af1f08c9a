/*
 * Gives tests a two-monitor X desktop under openbox, and client programs whose windows they can
 * type into and watch. One Desktop, built on the first call of desktop(), owns the server and the
 * window manager and answers questions through command-line tools or a short-lived Xlib
 * connection. AppWindow and GtkEntry start their programs on its display and learn what happened
 * by reading the programs' standard output. Most waits poll through Desktop::eventually(), and a
 * start that does not succeed in time throws.
 */
#include "desktop.h"

#include <X11/Xlib.h>

#include <poll.h>

#include <csignal>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fttest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// No key or mouse bindings: every key reaches the focused window.
constexpr const char* OPENBOX_RC = R"(<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <placement><policy>Smart</policy></placement>
  <desktops><number>1</number></desktops>
  <keyboard></keyboard>
  <mouse></mouse>
</openbox_config>
)";

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
    s.pop_back();
  }
  return s;
}

}  // namespace

Desktop::Desktop() : server_(testsupport::XServer::start(testsupport::XServer::Kind::DummyXorg)) {
  int rc = 0;
  // The mode's refresh rate is the pixel clock over the total size: 80 MHz / (1440 * 741), about
  // 75 Hz. DUMMY1 lies to the right of the primary DUMMY0, so its windows have x positions from
  // DUMMY0's width on.
  run("xrandr --newmode quillmar-1280x720 80.0 1280 1328 1360 1440 720 723 728 741 -hsync +vsync && "
      "xrandr --addmode DUMMY1 quillmar-1280x720 && "
      "xrandr --output DUMMY1 --mode quillmar-1280x720 --right-of DUMMY0 && xrandr --output DUMMY0 --primary",
      &rc);
  if (rc != 0) {
    throw std::runtime_error("xrandr could not turn on DUMMY1");
  }
  // Written before openbox starts, which reads it as its configuration.
  write_file(dir_.path / "rc.xml", OPENBOX_RC);
  start_window_manager();
}

Desktop::~Desktop() { stop_window_manager(); }

void Desktop::start_window_manager() {
  wm_ = std::make_unique<testsupport::Proc>(
      std::vector<std::string>{"/usr/bin/openbox", "--config-file", (dir_.path / "rc.xml").string()},
      testsupport::Env{{"DISPLAY", display()}});
  // The root property of one that ended stays behind: the window it names
  // must name itself.
  auto running = [&] {
    const std::string root = root_property("_NET_SUPPORTING_WM_CHECK");
    const auto at = root.find("# ");
    if (at == std::string::npos) {
      return false;
    }
    // xprop prints a window property as "... window id # 0x200003"; the id is what follows "# ".
    // root_property() has trimmed the end, so the id can go into the next command as it is.
    const std::string id = root.substr(at + 2);
    return window_property(id, "_NET_SUPPORTING_WM_CHECK").find("# " + id) != std::string::npos;
  };
  if (!eventually(running, 10s)) {
    throw std::runtime_error("openbox did not start: " + wm_->err());
  }
}

// Does nothing when no manager runs, so the destructor may follow an explicit stop. One that
// ignores SIGTERM for 5 s is killed.
void Desktop::stop_window_manager() {
  if (!wm_) {
    return;
  }
  wm_->signal(SIGTERM);
  if (!wm_->wait_exit(5s)) {
    wm_->signal(SIGKILL);
    (void)wm_->wait_exit(5s);
  }
  wm_.reset();
}

std::string Desktop::run(const std::string& cmd, int* exit_code) const {
  return testsupport::run_command("DISPLAY=" + display() + " " + cmd, exit_code);
}

// Empty when the property is not set: xprop then says "not found" in place of a value.
std::string Desktop::root_property(const std::string& name) const {
  auto out = trim(run("xprop -root " + name + " 2>/dev/null"));
  return out.find("not found") != std::string::npos ? "" : out;
}

std::string Desktop::window_property(const std::string& window, const std::string& name) const {
  auto out = trim(run("xprop -id " + window + " " + name + " 2>/dev/null"));
  return out.find("not found") != std::string::npos ? "" : out;
}

std::string Desktop::active_window() const {
  auto out = root_property("_NET_ACTIVE_WINDOW");
  auto at = out.find("# ");
  if (at == std::string::npos) {
    return "0x0";
  }
  auto id = out.substr(at + 2);
  // The property may list a second window: "0x1200003, 0x0" gives "0x1200003". Without a comma,
  // find() returns npos and the whole id is kept.
  return id.substr(0, id.find(','));
}

Geometry Desktop::geometry(const std::string& window) const {
  std::istringstream in(run("xwininfo -id " + window));
  Geometry g;
  std::string line;
  // Takes the number after the first colon, as in "  Width: 1280"; stoi skips the blanks before
  // it.
  auto value = [](const std::string& l) { return std::stoi(l.substr(l.find(':') + 1)); };
  while (std::getline(in, line)) {
    if (line.find("Absolute upper-left X:") != std::string::npos) g.x = value(line);
    if (line.find("Absolute upper-left Y:") != std::string::npos) g.y = value(line);
    if (line.find("  Width:") != std::string::npos) g.width = value(line);
    if (line.find("  Height:") != std::string::npos) g.height = value(line);
  }
  return g;
}

std::vector<unsigned> Desktop::keys_down() const {
  std::vector<unsigned> down;
  Display* d = XOpenDisplay(display().c_str());
  if (d == nullptr) {
    throw std::runtime_error("cannot open " + display());
  }
  char keys[32] = {};
  XQueryKeymap(d, keys);
  XCloseDisplay(d);
  for (unsigned kc = 0; kc < 256; ++kc) {
    // The server's answer is one bit per keycode, 32 bytes for 256 codes, lowest bit first:
    // keycode 38 is bit 6 of byte 4.
    if ((keys[kc / 8] & (1 << (kc % 8))) != 0) {
      down.push_back(kc);
    }
  }
  return down;
}

// Asks the window manager for the frame extents of a window that is never mapped, and waits for it
// to set them. The request queues behind the events already sent to the manager, so an answer
// shows that it has read that far. False when none comes within `limit`.
bool Desktop::window_manager_caught_up(std::chrono::milliseconds limit) const {
  Display* d = XOpenDisplay(display().c_str());
  if (d == nullptr) {
    throw std::runtime_error("cannot open " + display());
  }
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  // Selected before the request goes out, or the answer could come unnoticed.
  XSelectInput(d, w, PropertyChangeMask);
  const Atom extents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
  XEvent ask{};
  ask.xclient.type = ClientMessage;
  ask.xclient.window = w;
  ask.xclient.message_type = XInternAtom(d, "_NET_REQUEST_FRAME_EXTENTS", False);
  ask.xclient.format = 32;
  // With these masks the event goes to the client that handles the root window's substructure,
  // which is the window manager.
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ask);
  XFlush(d);
  const auto end = std::chrono::steady_clock::now() + limit;
  bool answered = false;
  while (!answered && std::chrono::steady_clock::now() < end) {
    // Events are drained before polling because Xlib may already hold some in its own queue, where
    // poll() on the socket cannot see them. The 50 ms cap on the poll lets the outer loop check
    // its deadline.
    while (!answered && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      answered = ev.type == PropertyNotify && ev.xproperty.atom == extents;
    }
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    (void)::poll(&p, 1, 50);
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return answered;
}

std::size_t Desktop::free_keycodes() const {
  std::istringstream in(keymap());
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) {
    // A keycode without symbols has nothing after its equals sign: "keycode   8 =" counts,
    // "keycode  38 = a A" does not.
    n += line.ends_with("=") || line.ends_with("= ") ? 1 : 0;
  }
  return n;
}

// `ok` is tried at least once, even with a limit of zero, and the time is checked only after it
// fails. A slow `ok` can therefore overrun the limit.
bool Desktop::eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

Desktop& desktop() {
  static Desktop d;
  return d;
}

AppWindow::AppWindow(const std::string& name, const std::vector<std::string>& args) {
  const fs::path exe = dir_.path / name;
  // A copy, not a symbolic link, so that the running process's executable really has the name
  // `name`.
  fs::copy_file(fs::path(QM_BINARY_DIR) / "tests" / "ft_test_window", exe);
  std::vector<std::string> argv = {exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  proc_ = std::make_unique<testsupport::Proc>(argv, testsupport::Env{{"DISPLAY", desktop().display()}});
  if (!proc_->wait_for_stdout("\n", 10s)) {
    throw std::runtime_error("the test window did not map: " + proc_->err());
  }
  const std::string first = proc_->out().substr(0, proc_->out().find('\n'));
  // The program's first line holds the window id after its first space. activate() compares it as
  // text with what xprop prints, so the two must be spelled alike.
  id_ = first.substr(first.find(' ') + 1);
  activate();
}

AppWindow::~AppWindow() = default;

std::vector<std::string> AppWindow::lines() {
  (void)proc_->running();  // reads what has come
  std::vector<std::string> out;
  std::istringstream in(proc_->out());
  std::string line;
  while (std::getline(in, line)) {
    out.push_back(line);
  }
  return out;
}

bool AppWindow::wait_lines(const std::function<bool(const std::vector<std::string>&)>& ok,
                           std::chrono::milliseconds limit) {
  return Desktop::eventually([&] { return ok(lines()); }, limit);
}

void AppWindow::activate() {
  Desktop& d = desktop();
  if (!Desktop::eventually([&] {
        if (d.active_window() == id_) {
          return true;
        }
        // Asked again on each round until the window is active, since a single request may come
        // before the manager can act on it. Returning false leaves it to the next round to see the
        // effect.
        d.run("wmctrl -i -a " + id_);
        return false;
      },
      10s)) {
    throw std::runtime_error("the test window " + id_ + " did not become active");
  }
}

// The environment keeps the entry apart from the user's session: settings live in memory, no
// accessibility bridge is loaded, and GTK's built-in input method is used instead of an external
// one.
GtkEntry::GtkEntry()
    : proc_({"/usr/bin/python3", std::string(FT_SUPPORT_DIR) + "/gtk_entry.py"},
            testsupport::Env{{"DISPLAY", desktop().display()},
                             {"GSETTINGS_BACKEND", "memory"},
                             {"NO_AT_BRIDGE", "1"},
                             {"GTK_IM_MODULE", "gtk-im-context-simple"}},
            {}, true) {
  if (!proc_.wait_for_stdout("ready\n", 20s)) {
    throw std::runtime_error("the GTK entry did not start: " + proc_.err());
  }
}

// A stopped process reads no X events; those sent to it wait until resume().
void GtkEntry::pause() { proc_.signal(SIGSTOP); }

void GtkEntry::resume() { proc_.signal(SIGCONT); }

std::string GtkEntry::text() {
  (void)proc_.running();
  // Whole lines only: the last one may still be arriving.
  const std::string& out = proc_.out();
  const auto end = out.rfind('\n');
  // Takes the newest complete report: after `{"text":"a"}`, a newline and a partial `{"text":"ab`,
  // the result is "a". A report from before the last clear() lies below `seen_` and gives an empty
  // string.
  auto at = end == std::string::npos ? std::string::npos : out.rfind("{\"text\"", end);
  if (at == std::string::npos || at < seen_) {
    return "";
  }
  return Json::parse(out.substr(at, out.find('\n', at) - at))["text"];
}

bool GtkEntry::wait_text(const std::string& want, std::chrono::milliseconds limit) {
  return Desktop::eventually([&] { return text() == want; }, limit);
}

// Stays true once the entry was activated, until clear() moves `seen_` past it.
bool GtkEntry::activated() {
  (void)proc_.running();
  return proc_.out().find("activate\n", seen_) != std::string::npos;
}

void GtkEntry::clear() {
  proc_.write_stdin("clear\n");
  if (!Desktop::eventually([&] {
        (void)proc_.running();
        return proc_.out().find("cleared\n", seen_) != std::string::npos;
      })) {
    throw std::runtime_error("the GTK entry was not cleared");
  }
  // Moved only after the program has confirmed, so that reports of the old text still on their way
  // are skipped too.
  seen_ = proc_.out().size();
}

std::vector<std::string> key_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> keys;
  for (const auto& l : lines) {
    if (l.starts_with("key ")) {
      keys.push_back(l);
    }
  }
  return keys;
}

}  // namespace fttest
