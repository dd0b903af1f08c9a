/*
 * Opens its own connection to the X server, covers the screen with a focused window and turns the
 * events that window gets into SeenEvent records. The constructor returns only once the window is
 * mapped and has been given the focus, since key events go to the focus window. From then on
 * read_events is where events leave Xlib's queue and are appended to seen_. wait_for looks at
 * seen_ without emptying it, while take hands it over and starts afresh. The keyboard and pointer
 * queries ask the server directly and leave seen_ alone.
 */
#include "quillpad/observer/x11_observer.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <stdexcept>

namespace testsupport {

void InputObserver::Close::operator()(_XDisplay* d) const { XCloseDisplay(d); }

InputObserver::InputObserver() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    throw std::runtime_error("the observer cannot open the display");
  }
  dpy_.reset(d);
  const int screen = DefaultScreen(d);
  XSetWindowAttributes attrs{};
  attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                     StructureNotifyMask | FocusChangeMask;
  // A window manager does not intercept an override-redirect window, so it keeps its place at 0,0
  // and its full size.
  attrs.override_redirect = True;
  window_ = XCreateWindow(d, RootWindow(d, screen), 0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWEventMask | CWOverrideRedirect, &attrs);
  XMapRaised(d, window_);
  XSync(d, False);
  bool mapped = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The server refuses the focus to a window that is not viewable, so the map must be confirmed
  // first. The 20 ms poll lets the loop look at the deadline even when no event comes.
  while (!mapped && std::chrono::steady_clock::now() < end) {
    while (XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      mapped = mapped || (e.type == MapNotify && e.xmap.window == window_);
    }
    if (!mapped) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, 20);
    }
  }
  if (!mapped) {
    throw std::runtime_error("the observer's window did not map");
  }
  XSetInputFocus(d, window_, RevertToParent, CurrentTime);
  XSync(d, False);
  // Drops input recorded during the setup, so that a caller's first take() starts from here.
  take();
}

InputObserver::~InputObserver() = default;

void InputObserver::read_events(int timeout_ms) {
  Display* d = dpy_.get();
  // Events that Xlib has already queued no longer make the socket readable, so polling without
  // this check could sleep while events are waiting. A timeout of 0 never sleeps.
  if (XPending(d) == 0 && timeout_ms > 0) {
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, timeout_ms);
  }
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    SeenEvent s;
    s.at = std::chrono::steady_clock::now();
    switch (e.type) {
      case MappingNotify:
        // The keymap changed (a binding for a missing key): read it again
        // before the key events that follow, as applications do.
        XRefreshKeyboardMapping(&e.xmapping);
        // Goes on with the while loop, past the push_back below: a keymap change is acted on but
        // not recorded.
        continue;
      case KeyPress:
      case KeyRelease: {
        s.kind = e.type == KeyPress ? SeenEvent::Kind::KeyDown : SeenEvent::Kind::KeyUp;
        s.code = e.xkey.keycode;
        s.state = e.xkey.state;
        s.x = e.xkey.x_root;
        s.y = e.xkey.y_root;
        char buf[32] = {};
        KeySym sym = NoSymbol;
        // Applies the modifiers in the event's state: the a key with Shift held gives keysym "A"
        // and text "A". The size passed leaves the last byte of the zeroed buffer alone.
        const int n = XLookupString(&e.xkey, buf, sizeof buf - 1, &sym, nullptr);
        s.text.assign(buf, n > 0 ? std::size_t(n) : 0);
        const char* name = sym != NoSymbol ? XKeysymToString(sym) : nullptr;
        s.keysym = name != nullptr ? name : "";
        break;
      }
      case ButtonPress:
      case ButtonRelease:
        s.kind = e.type == ButtonPress ? SeenEvent::Kind::ButtonDown : SeenEvent::Kind::ButtonUp;
        s.code = e.xbutton.button;
        s.state = e.xbutton.state;
        s.x = e.xbutton.x_root;
        s.y = e.xbutton.y_root;
        break;
      case MotionNotify:
        s.kind = SeenEvent::Kind::Motion;
        s.state = e.xmotion.state;
        s.x = e.xmotion.x_root;
        s.y = e.xmotion.y_root;
        break;
      default:
        // Structure and focus events are selected too, but leave no record.
        continue;
    }
    seen_.push_back(std::move(s));
  }
}

bool InputObserver::wait_for(const std::function<bool(const std::vector<SeenEvent>&)>& done,
                             std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // Takes in what is already there, so that even a limit of 0 can succeed.
  read_events(0);
  while (!done(seen_)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    // Sleeps at most 50 ms at a time, and less when the limit is nearer.
    read_events(static_cast<int>(std::min<long>(left.count(), 50)));
  }
  return true;
}

std::vector<SeenEvent> InputObserver::take() {
  // The server sends the events it has generated before its reply to this round trip, so they are
  // all queued when read_events(0) runs without waiting.
  XSync(dpy_.get(), False);
  read_events(0);
  return std::exchange(seen_, {});
}

std::vector<unsigned> InputObserver::keys_down() {
  char map[32] = {};
  XQueryKeymap(dpy_.get(), map);
  std::vector<unsigned> down;
  for (unsigned kc = 0; kc < 256; ++kc) {
    // One bit for each keycode, lowest bit first: keycode 38 is bit 6 of byte 4.
    if ((map[kc / 8] >> (kc % 8)) & 1) {
      down.push_back(kc);
    }
  }
  return down;
}

std::vector<std::string> InputObserver::keys_down_names() {
  std::vector<std::string> names;
  for (unsigned kc : keys_down()) {
    names.push_back(keysym_of(kc));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::pair<int, int> InputObserver::pointer() {
  Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy_.get(), DefaultRootWindow(dpy_.get()), &root, &child, &x, &y, &wx, &wy, &mask);
  return {x, y};
}

std::string InputObserver::keysym_of(unsigned keycode) {
  int per = 0;
  // Asks the server on each call instead of using Xlib's cached keymap, so a binding made a moment
  // ago by another client is seen.
  KeySym* syms = XGetKeyboardMapping(dpy_.get(), static_cast<KeyCode>(keycode), 1, &per);
  std::string name;
  if (syms != nullptr && per > 0 && syms[0] != NoSymbol) {
    const char* n = XKeysymToString(syms[0]);
    name = n != nullptr ? n : "";
  }
  XFree(syms);
  return name;
}

unsigned InputObserver::keycode_of(const std::string& keysym) {
  Display* d = dpy_.get();
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  for (int kc = min; kc <= max; ++kc) {
    // The lowest matching keycode wins. Each step is a round trip to the server.
    if (keysym_of(static_cast<unsigned>(kc)) == keysym) {
      return static_cast<unsigned>(kc);
    }
  }
  // X keycodes start at 8, so 0 cannot be mistaken for a key.
  return 0;
}

void InputObserver::warp_pointer(int x, int y) {
  XWarpPointer(dpy_.get(), 0, DefaultRootWindow(dpy_.get()), 0, 0, 0, 0, x, y);
  // Makes sure the server has moved the pointer before another client's request builds on the new
  // position.
  XSync(dpy_.get(), False);
}

std::string describe(const std::vector<SeenEvent>& events) {
  std::string out;
  for (const auto& e : events) {
    switch (e.kind) {
      case SeenEvent::Kind::KeyDown:
        out += "KeyDown " + e.keysym + "\n";
        break;
      case SeenEvent::Kind::KeyUp:
        out += "KeyUp " + e.keysym + "\n";
        break;
      case SeenEvent::Kind::ButtonDown:
        out += "ButtonDown " + std::to_string(e.code) + "\n";
        break;
      case SeenEvent::Kind::ButtonUp:
        out += "ButtonUp " + std::to_string(e.code) + "\n";
        break;
      case SeenEvent::Kind::Motion:
        out += "Motion " + std::to_string(e.x) + "," + std::to_string(e.y) + "\n";
        break;
    }
  }
  return out;
}

}  // namespace testsupport
