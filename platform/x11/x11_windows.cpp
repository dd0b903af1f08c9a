// The active window and the desktop through the window manager's EWMH
// properties and client messages, over one connection kept open; the program
// in front from the window's _NET_WM_PID; the virtual display's monitor by the
// name of the mode its CRTC shows.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <vector>

#include "platform/windows.h"
#include "platform/x11/cached_display.h"
#include "platform/x11/grown_screen.h"
#include "platform/x11/randr.h"
#include "platform/x11/backend.h"

namespace platform::x11 {

namespace {

using x11::ErrorTrap;
using XWindow = ::Window;

// Requests from every caller but the watch go through on_connection, which locks this one static
// connection and runs a function on it, so callers take turns. Properties come in through
// long_property and text_property, where an ErrorTrap turns a vanished window into a missing
// value; commands leave through send_to_root, whose success means the server took the message, not
// that the manager acted. A FrontWindow is only an id taken at one moment, so its window may be
// gone by a later call. ActiveWindowWatch has a connection of its own, so its long waits never
// hold the lock.
x11::CachedDisplay& windows_connection() {
  static x11::CachedDisplay c;
  return c;
}

// With False the atom is created when the server lacks it, so a name nobody has used still gives
// an atom to compare or send.
Atom atom(Display* d, const char* name) { return XInternAtom(d, name, False); }

// A property's items (32-bit formats come as longs); nothing when the window
// has no such property of that type, or is gone.
std::optional<std::vector<unsigned long>> long_property(Display* d, XWindow w, const char* name, Atom type) {
  ErrorTrap trap(d);
  Atom got_type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Reads at most 1024 items and leaves the property in place. A property of another type still
  // gives Success, with its real type in got_type and no items, so the type has to be compared
  // below.
  int st = XGetWindowProperty(d, w, atom(d, name), 0, 1024, False, type, &got_type, &format, &count, &after, &data);
  // Takes ownership before the tests, so Xlib's buffer is freed on each way out.
  x11::XPtr<unsigned char> owned(data);
  if (trap.check_code() != 0 || st != Success || got_type != type || format != 32) {
    return std::nullopt;
  }
  const auto* items = reinterpret_cast<const unsigned long*>(data);
  return std::vector<unsigned long>(items, items + count);
}

// Takes 8-bit text of whatever type, so STRING and UTF8_STRING both pass; a type of None means the
// window has no such property. The length comes from count, not from a terminator.
std::optional<std::string> text_property(Display* d, XWindow w, const char* name) {
  ErrorTrap trap(d);
  Atom got_type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  int st =
      XGetWindowProperty(d, w, atom(d, name), 0, 1024, False, AnyPropertyType, &got_type, &format, &count, &after, &data);
  x11::XPtr<unsigned char> owned(data);
  if (trap.check_code() != 0 || st != Success || got_type == None || format != 8) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(data), count);
}

// Folds a missing property and an empty one into the same answer: no value.
std::optional<unsigned long> single(const std::optional<std::vector<unsigned long>>& items) {
  if (!items || items->empty()) {
    return std::nullopt;
  }
  return items->front();
}

// A window manager announces itself on the root and on a window of its own
// that names itself (a stale root property left by one that ended does not).
bool manager_running(Display* d) {
  const XWindow root = DefaultRootWindow(d);
  auto check = single(long_property(d, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW));
  if (!check || *check == None) {
    return false;
  }
  // If the root names 0x400007, that window must exist and hold 0x400007 itself. Once its manager
  // has ended, this read finds no such window and gives nothing.
  auto self = single(long_property(d, *check, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW));
  return self && *self == *check;
}

// The manager is checked first because _NET_ACTIVE_WINDOW, too, can outlast the one that wrote it.
// The id is then tried against the server, so a window is returned only if it still existed at
// that moment.
std::variant<XWindow, WindowError> active_window(Display* d) {
  if (!manager_running(d)) {
    return WindowError{WindowFault::NoWindowManager};
  }
  auto active = single(long_property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW));
  if (!active || *active == None) {
    return WindowError{WindowFault::NoActiveWindow};
  }
  ErrorTrap trap(d);
  XWindowAttributes attrs;
  if (XGetWindowAttributes(d, *active, &attrs) == 0 || trap.check_code() != 0) {
    return WindowError{WindowFault::NoActiveWindow};  // named, but gone
  }
  return static_cast<XWindow>(*active);
}

// A client message to the root, as EWMH asks of pagers and tools (source 2).
std::optional<WindowError> send_to_root(Display* d, XWindow about, const char* type, std::array<long, 5> data) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = about;
  ev.xclient.message_type = atom(d, type);
  ev.xclient.format = 32;
  for (std::size_t i = 0; i < data.size(); ++i) {
    ev.xclient.data.l[i] = data[i];
  }
  // XSendEvent only queues the request. check_code() waits for the server's answer, so an error
  // this message causes is reported here and not during some later call.
  ErrorTrap trap(d);
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  if (int code = trap.check_code()) {
    return WindowError{WindowFault::XError, code};
  }
  return std::nullopt;
}

// Whether the manager offers `actions` (all of them) for the window; a window
// without the list is offered everything.
bool offered(Display* d, XWindow w, std::initializer_list<const char*> actions) {
  auto allowed = long_property(d, w, "_NET_WM_ALLOWED_ACTIONS", XA_ATOM);
  if (!allowed) {
    return true;
  }
  // A list that is present but empty offers nothing, unlike a missing one.
  return std::all_of(actions.begin(), actions.end(), [&](const char* a) {
    return std::find(allowed->begin(), allowed->end(), atom(d, a)) != allowed->end();
  });
}

// Both directions must be set; a window with only the vertical state gives false. A missing state
// list also means not maximized.
bool maximized(Display* d, XWindow w) {
  auto state = long_property(d, w, "_NET_WM_STATE", XA_ATOM);
  if (!state) {
    return false;
  }
  auto has = [&](const char* s) { return std::find(state->begin(), state->end(), atom(d, s)) != state->end(); };
  return has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ");
}

constexpr long SOURCE_TOOL = 2;

// Close and maximize are refused when the manager does not list them for the window; minimize is
// sent without asking. The result covers only the sending, so a window that asks the user before
// closing still counts as success.
std::optional<WindowError> command(Display* d, XWindow w, WindowCommand cmd) {
  switch (cmd) {
    case WindowCommand::Close:
      if (!offered(d, w, {"_NET_WM_ACTION_CLOSE"})) {
        return WindowError{WindowFault::NotOffered};
      }
      return send_to_root(d, w, "_NET_CLOSE_WINDOW", {CurrentTime, SOURCE_TOOL, 0, 0, 0});
    case WindowCommand::Minimize:
      return send_to_root(d, w, "WM_CHANGE_STATE", {IconicState, 0, 0, 0, 0});
    case WindowCommand::ToggleMaximize: {
      if (!offered(d, w, {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT"})) {
        return WindowError{WindowFault::NotOffered};
      }
      // Half-maximized counts as not maximized: both turn on.
      const long op = maximized(d, w) ? 0 : 1;  // _NET_WM_STATE_REMOVE, _ADD
      // Both directions travel in one message, so the manager changes them together and not in two
      // steps.
      return send_to_root(d, w, "_NET_WM_STATE",
                          {op, static_cast<long>(atom(d, "_NET_WM_STATE_MAXIMIZED_VERT")),
                           static_cast<long>(atom(d, "_NET_WM_STATE_MAXIMIZED_HORZ")), SOURCE_TOOL, 0});
    }
  }
  return std::nullopt;
}

struct Extents {
  long left = 0, right = 0, top = 0, bottom = 0;
};

// The property lists left, right, top and bottom in that order. Without it, or with fewer than
// four values, all widths are zero and the frame equals the client area.
Extents frame_extents(Display* d, XWindow w) {
  auto e = long_property(d, w, "_NET_FRAME_EXTENTS", XA_CARDINAL);
  if (!e || e->size() < 4) {
    return {};
  }
  return {static_cast<long>((*e)[0]), static_cast<long>((*e)[1]), static_cast<long>((*e)[2]),
          static_cast<long>((*e)[3])};
}

struct ClientPlace {
  int x = 0, y = 0;
  unsigned width = 0, height = 0;
};

// XGetGeometry gives a position relative to the parent, which is often the manager's frame and not
// the root. Only the size is taken from it; the position comes from translating the window's own
// corner (0, 0) to root coordinates.
std::optional<ClientPlace> client_place(Display* d, XWindow w) {
  ErrorTrap trap(d);
  XWindow root = 0, child = 0;
  int gx = 0, gy = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  if (XGetGeometry(d, w, &root, &gx, &gy, &width, &height, &border, &depth) == 0) {
    return std::nullopt;
  }
  int rx = 0, ry = 0;
  if (XTranslateCoordinates(d, w, root, 0, 0, &rx, &ry, &child) == 0 || trap.check_code() != 0) {
    return std::nullopt;
  }
  return ClientPlace{rx, ry, width, height};
}

// Keeps a sum made in long from wrapping when it is narrowed to a 32-bit coordinate.
std::int32_t clamp32(long v) { return static_cast<std::int32_t>(std::clamp<long>(v, INT32_MIN, INT32_MAX)); }

std::variant<Rect, WindowError> frame_of(Display* d, XWindow w) {
  auto place = client_place(d, w);
  if (!place) {
    return WindowError{WindowFault::NoGeometry};
  }
  const Extents e = frame_extents(d, w);
  // The client area grows by the frame on each side: a client at (105, 130) of 800x600 with
  // extents 5, 5, 30, 5 gives a frame at (100, 100) of 810x635.
  return Rect{clamp32(place->x - e.left), clamp32(place->y - e.top),
              static_cast<std::uint32_t>(std::max(0L, long(place->width) + e.left + e.right)),
              static_cast<std::uint32_t>(std::max(0L, long(place->height) + e.top + e.bottom))};
}

// Undoes the sum of frame_of for the size: a frame of 810x635 with extents 5, 5, 30, 5 asks for a
// client of 800x600. Sizes stop at 1, since X allows no window of zero width or height, even when
// the frame asked for is smaller than its borders.
std::optional<WindowError> move_frame(Display* d, XWindow w, const Rect& frame) {
  const Extents e = frame_extents(d, w);
  const long width = std::max(1L, long(frame.width) - e.left - e.right);
  const long height = std::max(1L, long(frame.height) - e.top - e.bottom);
  // North-west gravity: x and y place the frame's top left corner; the size
  // is the window's own, without the frame.
  constexpr long NORTH_WEST = 1;
  // Bits 8 to 11 say that x, y, width and height are all given; a field whose bit is clear would
  // be ignored. With the gravity and the source at bit 12 the first value is 0x2F01.
  constexpr long ALL_FIELDS = (1L << 8) | (1L << 9) | (1L << 10) | (1L << 11);
  return send_to_root(d, w, "_NET_MOVERESIZE_WINDOW",
                      {NORTH_WEST | ALL_FIELDS | (SOURCE_TOOL << 12), frame.x, frame.y, width, height});
}

template <class F>
auto on_connection(const char* what, F&& f) {
  auto& c = windows_connection();
  // Held until f has returned, so the several requests of one operation are not mixed with those
  // of another thread.
  std::lock_guard lk(c.mutex());
  return c.with_reconnect(what, std::forward<F>(f));
}

// Results of the kept connection as values: a server that cannot be reached
// has no window manager either.
template <class T>
T or_no_manager(rt::Result<T> r) {
  return r ? std::move(*r) : T(WindowError{WindowFault::NoWindowManager});
}

std::string host_name() {
  // Zeroed and filled to one byte less than its size, so the name is terminated even if it was
  // cut.
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    return {};
  }
  return name;
}

// Tries the exe link first, as it gives the full file name; comm is cut by the kernel to 15
// characters. Nothing comes back when neither can be read, as after the process has ended.
std::optional<std::string> program_of_pid(unsigned long pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  auto exe = std::filesystem::read_symlink(proc / "exe", ec);
  if (!ec) {
    std::string name = exe.filename().string();
    // A program replaced while it runs still names its old file.
    constexpr std::string_view deleted = " (deleted)";
    // "vim (deleted)" has 13 characters and the suffix 10, which leaves "vim".
    if (name.ends_with(deleted)) {
      name.resize(name.size() - deleted.size());
    }
    if (!name.empty()) {
      return name;
    }
  }
  // Another user's program: its exe link cannot be read, its name can.
  std::ifstream comm(proc / "comm");
  std::string name;
  if (std::getline(comm, name) && !name.empty()) {
    return name;
  }
  return std::nullopt;
}

// Follows the output to its CRTC, the CRTC to its mode id, and the id to a name in res. An output
// that is switched off has no CRTC and is not ours. Each reply is freed as soon as the one id
// needed from it is copied.
bool ours(Display* d, XRRScreenResources* res, RROutput output) {
  XRROutputInfo* info = XRRGetOutputInfo(d, res, output);
  if (info == nullptr) {
    return false;
  }
  const RRCrtc crtc = info->crtc;
  XRRFreeOutputInfo(info);
  if (crtc == None) {
    return false;
  }
  XRRCrtcInfo* ci = XRRGetCrtcInfo(d, res, crtc);
  if (ci == nullptr) {
    return false;
  }
  const RRMode mode = ci->mode;
  XRRFreeCrtcInfo(ci);
  for (int i = 0; i < res->nmode; ++i) {
    if (res->modes[i].id == mode) {
      return std::string_view(res->modes[i].name, res->modes[i].nameLength).starts_with("quillmar-");
    }
  }
  return false;
}

rt::Result<std::optional<Monitor>> find_virtual(Display* d) {
  auto list = x11::get_monitors(d);
  if (!list) {
    return std::move(list).error();
  }
  // One trap covers all the RandR calls below. An output that vanishes during the loop makes
  // ours() give false, and the error is picked up by the check at the end.
  ErrorTrap trap(d);
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
  if (res == nullptr) {
    return rt::Error("XRRGetScreenResourcesCurrent failed");
  }
  std::optional<Monitor> found;
  // A grown screen's monitor has no output: it is ours by its name.
  const Atom grown = XInternAtom(d, x11::grown::MONITOR_NAME, True);
  for (const XRRMonitorInfo& m : list->monitors()) {
    const bool shows_ours =
        (grown != None && m.name == grown) ||
        std::any_of(m.outputs, m.outputs + std::max(0, m.noutput), [&](RROutput o) { return ours(d, res, o); });
    if (shows_ours) {
      Monitor mon;
      mon.id = m.name;
      mon.x = m.x;
      mon.y = m.y;
      mon.width = static_cast<std::uint32_t>(std::max(0, m.width));
      mon.height = static_cast<std::uint32_t>(std::max(0, m.height));
      mon.primary = m.primary != 0;
      found = mon;
      break;
    }
  }
  // Freed before the check, so the error return does not leak it. An X error discards even a
  // monitor already found.
  XRRFreeScreenResources(res);
  if (auto st = trap.check("reading the outputs"); !st) {
    return std::move(st).error();
  }
  return found;
}

}  // namespace

// The inner variant carries window faults as ordinary values; the outer Result fails only for the
// connection, and or_no_manager merges the two.
std::variant<FrontWindow, WindowError> front_window() {
  using R = std::variant<FrontWindow, WindowError>;
  return or_no_manager<R>(on_connection("finding the active window", [](Display* d) -> rt::Result<R> {
    auto w = active_window(d);
    if (auto* err = std::get_if<WindowError>(&w)) {
      return R(*err);
    }
    return R(FrontWindow{std::get<XWindow>(w)});
  }));
}

std::optional<WindowError> window_command(const FrontWindow& w, WindowCommand cmd) {
  using R = std::optional<WindowError>;
  auto r = on_connection("a window command", [&](Display* d) -> rt::Result<R> { return command(d, w.id, cmd); });
  return r ? *r : R(WindowError{WindowFault::NoWindowManager});
}

std::variant<Rect, WindowError> window_frame(const FrontWindow& w) {
  using R = std::variant<Rect, WindowError>;
  return or_no_manager<R>(on_connection("reading a window", [&](Display* d) -> rt::Result<R> { return frame_of(d, w.id); }));
}

std::optional<WindowError> move_window_frame(const FrontWindow& w, const Rect& frame) {
  using R = std::optional<WindowError>;
  auto r = on_connection("moving a window", [&](Display* d) -> rt::Result<R> { return move_frame(d, w.id, frame); });
  return r ? *r : R(WindowError{WindowFault::NoWindowManager});
}

std::optional<WindowError> toggle_showing_desktop() {
  using R = std::optional<WindowError>;
  auto r = on_connection("showing the desktop", [](Display* d) -> rt::Result<R> {
    if (!manager_running(d)) {
      return R(WindowError{WindowFault::NoWindowManager});
    }
    auto shown = single(long_property(d, DefaultRootWindow(d), "_NET_SHOWING_DESKTOP", XA_CARDINAL));
    // A missing property counts as not showing, so the first toggle asks for 1; a value of 1 asks
    // for 0.
    const long want = shown && *shown != 0 ? 0 : 1;
    return send_to_root(d, DefaultRootWindow(d), "_NET_SHOWING_DESKTOP", {want, 0, 0, 0, 0});
  });
  return r ? *r : R(WindowError{WindowFault::NoWindowManager});
}

// A failed query and a display without such a monitor look the same to the caller: nothing.
std::optional<Monitor> virtual_display_monitor() {
  auto r = on_connection("finding the virtual display", find_virtual);
  return r ? *r : std::nullopt;
}

std::optional<std::string> front_program() {
  auto pid = on_connection("finding the program in front", [](Display* d) -> rt::Result<std::optional<unsigned long>> {
    auto active = single(long_property(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW));
    if (!active || *active == None) {
      return std::optional<unsigned long>();
    }
    // A process id means something only on the machine that runs the client.
    if (text_property(d, *active, "WM_CLIENT_MACHINE") != host_name()) {
      return std::optional<unsigned long>();
    }
    return single(long_property(d, *active, "_NET_WM_PID", XA_CARDINAL));
  });
  // Three cases end here: the connection failed, the window gave no usable id, or the id is 0. The
  // lock is already released, so the reads from /proc hold up no other caller.
  if (!pid || !*pid || **pid == 0) {
    return std::nullopt;
  }
  return program_of_pid(**pid);
}

namespace {
// Setting the flag and returning lets the process go on; Xlib's default handler would exit.
void mark_broken(Display*, void* flag) { *static_cast<bool*>(flag) = true; }
}  // namespace

struct ActiveWindowWatch::Impl {
  x11::DisplayPtr dpy;
  std::unique_ptr<bool> broken;  // set by Xlib when the server goes away
  Atom active = None;

  bool connect() {
    // The flag is released along with the display because Xlib still holds its address for that
    // connection.
    if (dpy && *broken) {
      // Closing a broken connection can block: it is left behind, once per
      // lost server.
      (void)dpy.release();
      (void)broken.release();
    }
    if (dpy) {
      return true;
    }
    auto d = x11::open_display();
    if (!d) {
      return false;
    }
    dpy = std::move(*d);
    broken = std::make_unique<bool>(false);
    // Replaces the handler open_display() set, which leaves no trace, so that wait() can learn of
    // the loss.
    XSetIOErrorExitHandler(dpy.get(), mark_broken, broken.get());
    active = atom(dpy.get(), "_NET_ACTIVE_WINDOW");
    XSelectInput(dpy.get(), DefaultRootWindow(dpy.get()), PropertyChangeMask);
    XFlush(dpy.get());
    return true;
  }
};

ActiveWindowWatch::ActiveWindowWatch() : impl_(std::make_unique<Impl>()) {}
ActiveWindowWatch::~ActiveWindowWatch() = default;

// Returns on a change of the active window or when the time is up, without telling which. A change
// that arrived since the last call is still queued and ends the wait at once.
void ActiveWindowWatch::wait(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + limit;
  auto rest = [&] {
    return std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
  };
  if (!impl_->connect()) {
    ::poll(nullptr, 0, static_cast<int>(limit.count()));
    return;
  }
  Display* d = impl_->dpy.get();
  for (;;) {
    // The queue is emptied before polling: events Xlib has already read no longer make the socket
    // readable, and poll() would sleep past them. Changes to other root properties are dropped
    // here.
    while (!*impl_->broken && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == PropertyNotify && e.xproperty.atom == impl_->active) {
        return;
      }
    }
    // Sleeps out the remaining time, so a caller in a loop does not spin while the server is away;
    // the next call connects anew.
    if (*impl_->broken) {
      ::poll(nullptr, 0, static_cast<int>(rest()));
      return;
    }
    // Computed again on each round, so unrelated events cannot stretch the wait. Parts of a
    // millisecond are cut: 0.9 ms left counts as 0 and ends it.
    const long left = rest();
    if (left <= 0) {
      return;
    }
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(left));
  }
}

}  // namespace platform::x11
