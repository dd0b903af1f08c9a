// Paints numbered marks on the root window for the glass-to-glass benchmark
// (glass.js). Each line "x y n" on stdin paints n in binary as a row of
// blocks (white = 1, black = 0, lowest bit leftmost) at (x, y), and below it
// a row with every bit inverted, so a reader can tell a picture still on its
// way (a block half grey) from a number; once the X server has drawn it
// (XSync) the line "n <CLOCK_REALTIME ms>" goes to stdout.
// The mark is drawn off screen and copied in one request, so a capture never
// sees half of it.
//
//   painter [--bits 10] [--block 16]    (DISPLAY names the X server)

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>

namespace {

struct CloseDisplay {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, CloseDisplay>;

struct FreePixmap {
  Display* dpy;
  void operator()(Pixmap* p) const {
    XFreePixmap(dpy, *p);
    delete p;
  }
};
using PixmapPtr = std::unique_ptr<Pixmap, FreePixmap>;

struct FreeGc {
  Display* dpy;
  void operator()(GC gc) const { XFreeGC(dpy, gc); }
};
using GcPtr = std::unique_ptr<std::remove_pointer_t<GC>, FreeGc>;

double realtime_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

int flag(int argc, char** argv, const char* name, int def) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) {
      return std::atoi(argv[i + 1]);
    }
  }
  return def;
}

}  // namespace

int main(int argc, char** argv) {
  const int bits = flag(argc, argv, "--bits", 10);
  const int block = flag(argc, argv, "--block", 16);
  DisplayPtr dpy(XOpenDisplay(nullptr));
  if (!dpy) {
    std::fprintf(stderr, "painter: cannot open the display\n");
    return 1;
  }
  Display* d = dpy.get();
  const int screen = DefaultScreen(d);
  const Window root = RootWindow(d, screen);
  GcPtr white(XCreateGC(d, root, 0, nullptr), FreeGc{d});
  GcPtr black(XCreateGC(d, root, 0, nullptr), FreeGc{d});
  XSetForeground(d, white.get(), WhitePixel(d, screen));
  XSetForeground(d, black.get(), BlackPixel(d, screen));
  const auto width = static_cast<unsigned>(bits * block);
  PixmapPtr mark(new Pixmap(XCreatePixmap(d, root, width, static_cast<unsigned>(2 * block),
                                          static_cast<unsigned>(DefaultDepth(d, screen)))),
                 FreePixmap{d});
  std::cout << "ready" << std::endl;

  long x = 0;
  long y = 0;
  unsigned long n = 0;
  while (std::cin >> x >> y >> n) {
    for (int b = 0; b < bits; ++b) {
      const bool one = ((n >> b) & 1u) != 0;
      XFillRectangle(d, *mark, one ? white.get() : black.get(), b * block, 0, static_cast<unsigned>(block),
                     static_cast<unsigned>(block));
      XFillRectangle(d, *mark, one ? black.get() : white.get(), b * block, block, static_cast<unsigned>(block),
                     static_cast<unsigned>(block));
    }
    XCopyArea(d, *mark, root, white.get(), 0, 0, width, static_cast<unsigned>(2 * block), static_cast<int>(x),
              static_cast<int>(y));
    XSync(d, False);
    std::printf("%lu %.3f\n", n, realtime_ms());
    std::fflush(stdout);
  }
  return 0;
}
