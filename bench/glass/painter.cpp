// Paints numbered marks on the root window for the glass-to-glass benchmark
// (glass.js). Each line "x y n" on stdin paints n in binary as a row of
// blocks (white = 1, black = 0, lowest bit leftmost) at (x, y), and below it
// a row with every bit inverted, so a reader can tell a picture still on its
// way (a block half grey) from a number; once the X server has drawn it
// (XSync) the line "n <CLOCK_REALTIME ms>" goes to stdout.
// The mark is drawn off screen and copied in one request, so a capture never
// sees half of it. A line "T x y w h" covers that rectangle with lines of
// small glyphs, so pictures weigh what a desktop of text does (about 220 KB
// of JPEG at 1080p), and answers "T <CLOCK_REALTIME ms>"; "S x y w h s" does
// the same with the text scrolled up by s pixels (every picture changes
// everywhere while s moves on). A line "A x y w h fps" makes the whole
// rectangle change fps times a second from then on (its text scrolls by a
// pixel each time, every macroblock of the picture changing as when a
// document scrolls), all but the mark's band at its top-left, and answers
// "A <CLOCK_REALTIME ms>".
//
//   painter [--bits 10] [--block 16]    (DISPLAY names the X server)

#include <X11/Xlib.h>
#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <chrono>
#include <iostream>
#include <optional>
#include <memory>
#include <random>
#include <string>
#include <vector>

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

// Lines of text: glyphs of 5 x 8 pixels made of two strokes, in
// cells of 7 x 20, words of 2-9 letters, lines of uneven length in paragraphs,
// dark on a light background.
// `scroll` moves the text up by that many pixels, as a page scrolled in an
// editor: the same lines, each `scroll` higher, those above the top left out.
void paint_text(Display* d, Drawable target, GC ink, GC paper, int x, int y, int w, int h, int scroll = 0) {
  XFillRectangle(d, target, paper, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  std::mt19937 rng(12345);
  // The strokes a glyph is made of, as segments in its 5 x 8 box.
  static const XSegment strokes[] = {{0, 0, 0, 7}, {4, 0, 4, 7}, {2, 0, 2, 7}, {0, 0, 4, 0},
                                     {0, 4, 4, 4}, {0, 7, 4, 7}, {0, 7, 4, 0}, {0, 0, 4, 7}};
  std::vector<XSegment> segments;
  int line = 0;
  for (int row = y + 8 - scroll; row + 8 <= y + h - 8; row += 20, ++line) {
    if (line % 7 == 6) {
      continue;  // between paragraphs
    }
    const std::size_t drawn = segments.size();
    const int end = x + 16 + static_cast<int>((w - 32) * (0.2 + 0.45 * (rng() % 1000) / 1000.0));
    int col = x + 16;
    while (col + 5 <= end) {
      const int letters = 2 + static_cast<int>(rng() % 8);
      for (int l = 0; l < letters && col + 5 <= end; ++l, col += 7) {
        const int n = 2;
        for (int k = 0; k < n; ++k) {
          XSegment sgm = strokes[rng() % (sizeof strokes / sizeof strokes[0])];
          segments.push_back(XSegment{static_cast<short>(col + sgm.x1), static_cast<short>(row + sgm.y1),
                                      static_cast<short>(col + sgm.x2), static_cast<short>(row + sgm.y2)});
        }
      }
      col += 7;  // a space
    }
    if (row < y + 8) {
      segments.resize(drawn);  // scrolled out above the top
    }
  }
  XDrawSegments(d, target, ink, segments.data(), static_cast<int>(segments.size()));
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

  GcPtr ink(XCreateGC(d, root, 0, nullptr), FreeGc{d});
  GcPtr paper(XCreateGC(d, root, 0, nullptr), FreeGc{d});
  XSetForeground(d, ink.get(), 0x202428);
  XSetForeground(d, paper.get(), 0xf4f1ea);

  // The scrolling text of "A": drawn once, taller than the rectangle.
  struct Animation {
    int x, y, w, h;
    std::chrono::nanoseconds every;
    PixmapPtr text;
    int frame = 0;
    std::chrono::steady_clock::time_point next;
  };
  std::optional<Animation> anim;
  constexpr int SCROLL = 400;
  const int band_w = bits * block;
  const int band_h = 2 * block;
  auto animate_until_input = [&] {
    while (anim && std::cin.rdbuf()->in_avail() == 0) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= anim->next) {
        const int off = anim->frame++ % SCROLL;
        // Below the mark's band, and to its right.
        XCopyArea(d, *anim->text, root, white.get(), 0, off + band_h, static_cast<unsigned>(anim->w),
                  static_cast<unsigned>(anim->h - band_h), anim->x, anim->y + band_h);
        XCopyArea(d, *anim->text, root, white.get(), band_w, off, static_cast<unsigned>(anim->w - band_w),
                  static_cast<unsigned>(band_h), anim->x + band_w, anim->y);
        XSync(d, False);
        anim->next = std::max(anim->next + anim->every, now);
        continue;
      }
      pollfd in{0, POLLIN, 0};
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(anim->next - now).count();
      if (poll(&in, 1, static_cast<int>(wait)) > 0) {
        return;
      }
    }
  };

  long x = 0;
  long y = 0;
  unsigned long n = 0;
  for (;;) {
    animate_until_input();
    if (std::cin >> std::ws && std::cin.peek() == 'A') {
      std::cin.get();
      long w = 0;
      long h = 0;
      long fps = 60;
      if (!(std::cin >> x >> y >> w >> h >> fps) || w <= band_w || h <= band_h || fps <= 0) {
        break;
      }
      PixmapPtr text(new Pixmap(XCreatePixmap(d, root, static_cast<unsigned>(w), static_cast<unsigned>(h + SCROLL),
                                              static_cast<unsigned>(DefaultDepth(d, screen)))),
                     FreePixmap{d});
      paint_text(d, *text, ink.get(), paper.get(), 0, 0, static_cast<int>(w), static_cast<int>(h + SCROLL));
      anim.emplace(Animation{static_cast<int>(x), static_cast<int>(y), static_cast<int>(w), static_cast<int>(h),
                             std::chrono::nanoseconds(1'000'000'000 / fps), std::move(text), 0,
                             std::chrono::steady_clock::now()});
      XSync(d, False);
      std::printf("A %.3f\n", realtime_ms());
      std::fflush(stdout);
      continue;
    }
    if (std::cin.peek() == 'T' || std::cin.peek() == 'S') {
      const bool scrolled = std::cin.get() == 'S';
      long w = 0;
      long h = 0;
      long scroll = 0;
      if (!(std::cin >> x >> y >> w >> h) || (scrolled && !(std::cin >> scroll))) {
        break;
      }
      paint_text(d, root, ink.get(), paper.get(), static_cast<int>(x), static_cast<int>(y), static_cast<int>(w),
                 static_cast<int>(h), static_cast<int>(scroll));
      XSync(d, False);
      std::printf("T %.3f\n", realtime_ms());
      std::fflush(stdout);
      continue;
    }
    if (!(std::cin >> x >> y >> n)) {
      break;
    }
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
