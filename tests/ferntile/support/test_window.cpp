// A plain X application window for the desktop tests, as a user's program
// would make one: its title, place and size from the command line, WM_CLASS,
// WM_CLIENT_MACHINE and _NET_WM_PID set, WM_DELETE_WINDOW taken part in. It
// writes one line per event on standard output:
//   window 0x1c00001          once it is mapped
//   key down a a 0x0 38       (keysym name, the text it types, the state, the keycode)
//   key up a - 0x0 38
//   delete-window             the manager asked it to close (it then ends)
// Options: --fixed (minimum = maximum size, so it cannot be maximized),
// --no-close (a splash screen, which cannot be closed by the manager).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  std::string title = "test window";
  int x = 100, y = 100;
  unsigned w = 400, h = 300;
  bool fixed = false, no_close = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--title" && i + 1 < argc) {
      title = argv[++i];
    } else if (a == "--geometry" && i + 1 < argc) {
      int gx = 0, gy = 0;
      unsigned gw = 0, gh = 0;
      const int m = XParseGeometry(argv[++i], &gx, &gy, &gw, &gh);
      if ((m & WidthValue) != 0) w = gw;
      if ((m & HeightValue) != 0) h = gh;
      if ((m & XValue) != 0) x = gx;
      if ((m & YValue) != 0) y = gy;
    } else if (a == "--fixed") {
      fixed = true;
    } else if (a == "--no-close") {
      no_close = true;
    }
  }
  XSetLocaleModifiers("");
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "test_window: no display\n");
    return 1;
  }
  const Window root = DefaultRootWindow(d);
  Window win = XCreateSimpleWindow(d, root, x, y, w, h, 0, 0, 0xffffff);
  XSelectInput(d, win, KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask);

  XSizeHints* size = XAllocSizeHints();
  size->flags = USPosition | USSize;
  size->x = x;
  size->y = y;
  size->width = static_cast<int>(w);
  size->height = static_cast<int>(h);
  if (fixed) {
    size->flags |= PMinSize | PMaxSize;
    size->min_width = size->max_width = static_cast<int>(w);
    size->min_height = size->max_height = static_cast<int>(h);
  }
  XWMHints* hints = XAllocWMHints();
  hints->flags = InputHint | StateHint;
  hints->input = True;
  hints->initial_state = NormalState;
  XClassHint* cls = XAllocClassHint();
  std::string name = title;
  cls->res_name = &name[0];
  cls->res_class = &name[0];
  XTextProperty text;
  char* title_c = &title[0];
  Xutf8TextListToTextProperty(d, &title_c, 1, XUTF8StringStyle, &text);
  // Sets WM_NAME, WM_CLIENT_MACHINE (this host), the hints and the class.
  XSetWMProperties(d, win, &text, &text, argv, argc, size, hints, cls);
  XFree(text.value);
  XFree(size);
  XFree(hints);
  XFree(cls);
  const long pid = ::getpid();
  XChangeProperty(d, win, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(d, win, &del, 1);
  if (no_close) {
    // A splash screen: window managers offer nothing but moving it (openbox
    // keeps the close function against Motif hints).
    const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE_SPLASH", False);
    XChangeProperty(d, win, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&type), 1);
  }
  XIM im = XOpenIM(d, nullptr, nullptr, nullptr);
  XIC ic = im != nullptr ? XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, win,
                                     XNFocusWindow, win, nullptr)
                         : nullptr;
  XMapWindow(d, win);
  XFlush(d);
  bool announced = false;
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MapNotify && !announced) {
      announced = true;
      std::printf("window 0x%lx\n", win);
    } else if (e.type == KeyPress || e.type == KeyRelease) {
      KeySym sym = XLookupKeysym(&e.xkey, 0);
      char buf[64] = {};
      int n = 0;
      if (e.type == KeyPress) {
        Status st = 0;
        n = ic != nullptr ? Xutf8LookupString(ic, &e.xkey, buf, sizeof buf - 1, &sym, &st)
                          : XLookupString(&e.xkey, buf, sizeof buf - 1, &sym, nullptr);
      } else {
        // The keysym of the event's state, as a press would give it.
        XLookupString(&e.xkey, buf, sizeof buf - 1, &sym, nullptr);
        n = 0;
      }
      buf[n > 0 ? n : 0] = '\0';
      const char* sname = XKeysymToString(sym);
      std::printf("key %s %s %s 0x%x %u\n", e.type == KeyPress ? "down" : "up", sname != nullptr ? sname : "NoSymbol",
                  n > 0 && static_cast<unsigned char>(buf[0]) >= 0x20 ? buf : "-", e.xkey.state, e.xkey.keycode);
    } else if (e.type == ClientMessage && static_cast<Atom>(e.xclient.data.l[0]) == del) {
      std::printf("delete-window\n");
      std::fflush(stdout);
      break;
    }
    std::fflush(stdout);
  }
  XCloseDisplay(d);
  return 0;
}
