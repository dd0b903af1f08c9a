/*
 * Puts real windows on the X server under test: a green one for the window manager to frame and
 * maximise, and one with a text cursor over a root that shows an arrow. Each object holds its own
 * Xlib connection, and closing it makes the server drop the windows made through it, so none is
 * destroyed by hand. XSync makes the server handle the requests before a method returns, but the
 * window manager acts in its own time, so callers poll managed() and frame().
 */
#include "media/x11/x_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/cursorfont.h>

#include <stdexcept>
#include <vector>

namespace mediatest {

namespace {
// The null name means the DISPLAY variable, so a server must be up before either object is built.
Display* open_or_throw() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    throw std::runtime_error("no display");
  }
  return d;
}
}  // namespace

struct GreenWindow::Impl {
  Display* d = open_or_throw();
  Window w = 0;
  ~Impl() { XCloseDisplay(d); }

  // Reads up to 16 items. Xlib hands out format 32 data as C longs, even where a long has 64 bits.
  // A property that is not set gives an empty list.
  std::vector<long> property(const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 16, False, AnyPropertyType, &type, &format, &n,
                           &after, &data) == Success &&
        format == 32) {
      out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
    }
    if (data != nullptr) {
      XFree(data);
    }
    return out;
  }
};

GreenWindow::GreenWindow() : impl_(std::make_unique<Impl>()) {
  Display* d = impl_->d;
  XColor green{};
  XAllocNamedColor(d, DefaultColormap(d, DefaultScreen(d)), "#00ff00", &green, &green);
  impl_->w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 400, 300, 0, 0, green.pixel);
  XMapWindow(d, impl_->w);
  XSync(d, False);
}

GreenWindow::~GreenWindow() = default;

// The window manager sets this property, four widths, once it has taken the window on.
bool GreenWindow::managed() { return impl_->property("_NET_FRAME_EXTENTS").size() == 4; }

void GreenWindow::move_to(int x, int y) {
  XMoveWindow(impl_->d, impl_->w, x, y);
  XSync(impl_->d, False);
}

void GreenWindow::maximise() {
  Display* d = impl_->d;
  // Maximising is the window manager's job, so the request goes to the root window as an event,
  // with the masks a window manager listens on.
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = impl_->w;
  e.xclient.message_type = XInternAtom(d, "_NET_WM_STATE", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = 1;  // add
  e.xclient.data.l[1] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_VERT", False));
  e.xclient.data.l[2] = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
  e.xclient.data.l[3] = 1;  // an application asks
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XSync(d, False);
}

Rect GreenWindow::frame() {
  Display* d = impl_->d;
  Window root = 0, child = 0;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  XGetGeometry(d, impl_->w, &root, &x, &y, &w, &h, &border, &depth);
  // Inside a frame, the x and y from XGetGeometry count from the parent, so the window's origin is
  // translated to root coordinates.
  XTranslateCoordinates(d, impl_->w, root, 0, 0, &x, &y, &child);
  auto ext = impl_->property("_NET_FRAME_EXTENTS");  // left, right, top, bottom
  if (ext.size() != 4) {
    return {x, y, int(w), int(h)};
  }
  // With extents 1, 1, 20, 1, a 2398x1059 window at 1921,20 gives 1920,0 and 2400x1080.
  return {x - int(ext[0]), y - int(ext[2]), int(w + ext[0] + ext[1]), int(h + ext[2] + ext[3])};
}

struct TextWindowCursors::Impl {
  Display* d = open_or_throw();
  ~Impl() { XCloseDisplay(d); }
};

TextWindowCursors::TextWindowCursors(int x, int y, unsigned w, unsigned h) : impl_(std::make_unique<Impl>()) {
  Display* d = impl_->d;
  Window root = DefaultRootWindow(d);
  XDefineCursor(d, root, XCreateFontCursor(d, XC_left_ptr));
  XSetWindowAttributes attrs{};
  // Keeps the window manager from framing or moving it, so it covers exactly the rectangle asked
  // for.
  attrs.override_redirect = True;
  attrs.background_pixel = WhitePixel(d, DefaultScreen(d));
  attrs.cursor = XCreateFontCursor(d, XC_xterm);
  Window text = XCreateWindow(d, root, x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                              CWOverrideRedirect | CWBackPixel | CWCursor, &attrs);
  XMapRaised(d, text);
  XSync(d, False);
}

TextWindowCursors::~TextWindowCursors() = default;

}  // namespace mediatest
