// Capture and JPEG figures on a desktop-like picture (text, gradients, a
// photo-like region), made here at 1920x1080 and 3840x2160:
//   - the striped encoder on its persistent pool against one tjCompress2 of the
//     same picture ("speedup" = single time / striped time; "bound" = the
//     best the stripes' differing costs allow), and against stripe threads
//     started per picture;
//   - the XShm grab and grab + encode of a 1080p Xvfb the benchmark starts;
//   - downscaling 4K into a 1080p box.
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "capture/downscale.h"
#include "capture/jpeg.h"
#include "platform/capture.h"
#include "platform/display.h"
#include "support/xserver.h"

using namespace capture;

namespace {

// Paints synthetic desktop pictures and times JPEG encoding, downscaling and X screen grabs on
// them with Google Benchmark. Pictures and the single-encode baseline are made on first use and
// kept in function statics without a lock, so the benchmarks share them and must run one at a
// time. The stripe benchmarks time their own loop, and the ratio counters are worked out from that
// time once the loop is over. The grab benchmarks find their X server through DISPLAY, so main
// starts each server and opens its window in a fixed order and keeps them alive until the run
// ends.
struct Picture {
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  // Four bytes a pixel, rows packed without padding: pixel (x, y) starts at (y * w + x) * 4. The
  // size_t casts at the indexing sites keep that sum out of 32-bit arithmetic.
  std::vector<std::uint8_t> rgba;
};

// A linear congruential generator modulo 2^32. The low bits of such a generator repeat after short
// periods, so next() drops eight of them and returns a 24-bit value.
struct Rng {
  std::uint32_t s;
  std::uint32_t next() {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
  }
};

// Clips at the right and bottom edges, so a rectangle starting outside the picture paints nothing.
// Alpha is left as it was.
void fill_rect(Picture& p, std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, std::uint8_t r,
               std::uint8_t g, std::uint8_t b) {
  for (std::uint32_t y = y0; y < std::min(p.h, y0 + h); ++y) {
    for (std::uint32_t x = x0; x < std::min(p.w, x0 + w); ++x) {
      std::uint8_t* px = &p.rgba[(std::size_t{y} * p.w + x) * 4];
      px[0] = r;
      px[1] = g;
      px[2] = b;
    }
  }
}

// A wallpaper gradient, windows with title-bar gradients and lines of
// glyph-like marks, a photo-like region and a few icons.
Picture desktop(std::uint32_t w, std::uint32_t h) {
  // Filling with 255 makes each pixel opaque at the start; the painting below writes just the
  // first three bytes.
  Picture p{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 255)};
  // 1.0 at 1920 wide and 2.0 at 3840. Height takes no part, so the layout suits 16:9 pictures.
  const double k = w / 1920.0;  // layout scales with the screen
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = &p.rgba[(std::size_t{y} * w + x) * 4];
      // Multiplying before dividing keeps the integer ramp smooth. Red runs from 30 to 69, green
      // reaches at most 60 + 79 + 19 = 158 and blue 219, so no cast wraps.
      px[0] = static_cast<std::uint8_t>(30 + 40 * y / h);
      px[1] = static_cast<std::uint8_t>(60 + 80 * y / h + 20 * x / w);
      px[2] = static_cast<std::uint8_t>(120 + 100 * x / w);
    }
  }
  // The fixed seed gives the same draws on each run, which keeps timings comparable. Text, photo
  // and icons draw from this one sequence in turn, so a change to an earlier part alters the later
  // ones too.
  Rng rng{12345};
  // In 1920x1080 coordinates, painted in order, so a later window covers an earlier one. The text
  // loops below do not clip to the picture, so each window must lie inside it; these reach at most
  // x = 1860 and y = 1000.
  struct Win {
    double x, y, w, h;
  } wins[] = {{60, 50, 900, 620}, {700, 300, 1000, 700}, {1300, 80, 560, 420}};
  for (const auto& win : wins) {
    auto x0 = static_cast<std::uint32_t>(win.x * k);
    auto y0 = static_cast<std::uint32_t>(win.y * k);
    auto ww = static_cast<std::uint32_t>(win.w * k);
    auto wh = static_cast<std::uint32_t>(win.h * k);
    auto bar = static_cast<std::uint32_t>(28 * k);
    fill_rect(p, x0, y0, ww, wh, 250, 250, 250);
    for (std::uint32_t y = y0; y < std::min(h, y0 + bar); ++y) {
      for (std::uint32_t x = x0; x < std::min(w, x0 + ww); ++x) {
        std::uint8_t* px = &p.rgba[(std::size_t{y} * w + x) * 4];
        // Runs from 0 to 179 across the bar, so red goes from 40 to 99, green from 70 to 114 and
        // blue from 140 to 199.
        auto t = static_cast<std::uint8_t>(180 * (x - x0) / std::max(1u, ww));
        px[0] = static_cast<std::uint8_t>(40 + t / 3);
        px[1] = static_cast<std::uint8_t>(70 + t / 4);
        px[2] = static_cast<std::uint8_t>(140 + t / 3);
      }
    }
    // Text: lines of 7 x 12 glyph cells with random strokes, words apart.
    auto glyph_w = static_cast<std::uint32_t>(7 * k);
    auto line_h = static_cast<std::uint32_t>(18 * k);
    for (std::uint32_t ly = y0 + bar + 8; ly + line_h < y0 + wh; ly += line_h) {
      std::uint32_t x = x0 + 10;
      while (x + glyph_w < x0 + ww - 10) {
        // Words are 2 to 10 glyphs long. The inner loop tests the right margin again, so a word
        // that does not fit is cut off there.
        std::uint32_t word = 2 + rng.next() % 9;
        for (std::uint32_t g = 0; g < word && x + glyph_w < x0 + ww - 10; ++g, x += glyph_w) {
          std::uint32_t bits = rng.next();
          for (std::uint32_t gy = 0; gy < line_h * 2 / 3; ++gy) {
            for (std::uint32_t gx = 0; gx + 1 < glyph_w; ++gx) {
              // Twelve random bits form a glyph of four bands by three columns, the columns
              // repeating across the cell. At 1080p line_h / 6 is 3, so gy = 7, gx = 4 tests bit 7
              // / 3 * 3 + 4 % 3 = 7. The gx bound leaves the last column blank to part
              // neighbouring glyphs.
              if ((bits >> ((gy / std::max(1u, line_h / 6)) * 3 + gx % 3)) & 1) {
                std::uint8_t* px = &p.rgba[(std::size_t{ly + gy} * w + x + gx) * 4];
                px[0] = px[1] = px[2] = 30;
              }
            }
          }
        }
        x += glyph_w;
      }
    }
  }
  // A photo: smooth colour waves with grain.
  auto px0 = static_cast<std::uint32_t>(760 * k);
  auto py0 = static_cast<std::uint32_t>(380 * k);
  auto pw = static_cast<std::uint32_t>(880 * k);
  auto ph = static_cast<std::uint32_t>(560 * k);
  for (std::uint32_t y = py0; y < std::min(h, py0 + ph); ++y) {
    for (std::uint32_t x = px0; x < std::min(w, px0 + pw); ++x) {
      // u spans 0 to 6 and v 0 to 5 at either size, so the 4K picture has the same waves over more
      // pixels, while the grain stays one draw per pixel.
      double u = (x - px0) / (pw / 6.0);
      double v = (y - py0) / (ph / 5.0);
      // One value from -8 to 8 shared by the three channels, so the grain changes brightness
      // rather than hue.
      int grain = static_cast<int>(rng.next() % 17) - 8;
      std::uint8_t* px = &p.rgba[(std::size_t{y} * w + x) * 4];
      // With these amplitudes the clamp has nothing to cut: red stays within 128 ± 98, that is 30
      // to 226. It matters if the constants grow, since converting an out-of-range double to a
      // byte is undefined.
      px[0] = static_cast<std::uint8_t>(std::clamp(128 + 90 * std::sin(u + 0.7 * v) + grain, 0.0, 255.0));
      px[1] = static_cast<std::uint8_t>(std::clamp(110 + 80 * std::sin(1.3 * v - 0.4 * u) + grain, 0.0, 255.0));
      px[2] = static_cast<std::uint8_t>(std::clamp(90 + 70 * std::cos(0.8 * u * v / 3 + v) + grain, 0.0, 255.0));
    }
  }
  for (int i = 0; i < 8; ++i) {
    auto s = static_cast<std::uint32_t>(48 * k);
    fill_rect(p, static_cast<std::uint32_t>(16 * k), static_cast<std::uint32_t>((120 + i * 64) * k), s, s, static_cast<std::uint8_t>(rng.next()), static_cast<std::uint8_t>(rng.next()),
              static_cast<std::uint8_t>(rng.next()));
  }
  return p;
}

// The returned reference stays valid while other sizes are added, because std::map does not move
// its nodes on insertion. Benchmarks hold it for their whole run.
const Picture& picture(std::uint32_t w, std::uint32_t h) {
  static std::map<std::pair<std::uint32_t, std::uint32_t>, Picture> cache;
  auto key = std::make_pair(w, h);
  auto it = cache.find(key);
  if (it == cache.end()) {
    it = cache.emplace(key, desktop(w, h)).first;
  }
  return it->second;
}

// The clock's epoch is arbitrary, so only differences between two calls mean anything. Being
// steady, it does not jump when the system time is set.
double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Median time of one whole-picture encode: the baseline of every ratio.
double single_ms(const Picture& p) {
  // Keyed by byte count, so two pictures with equally many pixels would share one baseline. The
  // two sizes used here differ.
  static std::map<std::size_t, double> cache;
  auto it = cache.find(p.rgba.size());
  if (it != cache.end()) {
    return it->second;
  }
  JpegEncoder enc(1);
  std::vector<double> t;
  // An odd count gives the sorted list a true middle, t[15], which a few slow runs barely move.
  for (int i = 0; i < 31; ++i) {
    double a = now_ms();
    auto r = encode_jpeg_single(enc, p.rgba, static_cast<std::uint16_t>(p.w), static_cast<std::uint16_t>(p.h),
                                PixelOrder::Rgba);
    benchmark::DoNotOptimize(r);
    t.push_back(now_ms() - a);
  }
  std::sort(t.begin(), t.end());
  return cache[p.rgba.size()] = t[t.size() / 2];
}

// Wall time of the timed loop, for the ratio against one whole encode.
struct LoopClock {
  // Starts at construction, so create it right before the loop, after any setup, and call
  // per_iteration() right after the loop: it reads the time anew at each call.
  double start = now_ms();
  double per_iteration(const benchmark::State& state) const {
    return state.iterations() == 0 ? 0 : (now_ms() - start) / static_cast<double>(state.iterations());
  }
};

// The best speedup the stripe plan allows on this picture: all stripes'
// time over the slowest stripe's (stripes differ in content, so in cost).
double balance_bound(const Picture& p, unsigned threads) {
  auto plan = plan_stripes(static_cast<std::uint16_t>(p.w), static_cast<std::uint16_t>(p.h), threads);
  if (plan.stripes < 2) {
    return 1;
  }
  const std::size_t row = std::size_t{p.w} * 4;
  JpegCompressor c;
  double total = 0;
  double slowest = 0;
  for (std::uint32_t i = 0; i < plan.stripes; ++i) {
    std::uint32_t first = i * plan.stripe_rows;
    // The last stripe may be shorter. With 1080 rows and stripe_rows of 272, stripe 3 would cover
    // rows 816 to 1080, which is 264 rows.
    std::uint32_t end = std::min(first + plan.stripe_rows, p.h);
    double best = 1e9;
    // The stripes are compressed one after another on this thread, so they do not compete for
    // cores. Keeping the fastest of nine runs filters out interruptions.
    for (int r = 0; r < 9; ++r) {
      double a = now_ms();
      auto out = c.compress(std::span(p.rgba).subspan(first * row, (end - first) * row),
                            static_cast<std::uint16_t>(p.w), static_cast<std::uint16_t>(end - first), PixelOrder::Rgba);
      benchmark::DoNotOptimize(out);
      best = std::min(best, now_ms() - a);
    }
    total += best;
    slowest = std::max(slowest, best);
  }
  // Stripes costing 3, 2, 2 and 1 ms give 8 / 3 = 2.67: even with a core each, the picture waits
  // for the 3 ms stripe.
  return total / slowest;
}

// Call it after the timed loop, since balance_bound compresses each stripe nine times. With 20 ms
// single, 8 ms a frame and 4 threads, speedup is 2.5 and per_thread 0.625. A frame_ms of 0, from a
// loop without iterations, reports 0 rather than dividing by it.
void report_ratio(benchmark::State& state, const Picture& p, unsigned threads, double frame_ms) {
  state.counters["bound"] = balance_bound(p, threads);
  state.counters["single_ms"] = single_ms(p);
  state.counters["threads"] = threads;
  state.counters["speedup"] = frame_ms > 0 ? single_ms(p) / frame_ms : 0;
  state.counters["per_thread"] = frame_ms > 0 ? single_ms(p) / frame_ms / threads : 0;
}

void BM_JpegSingle(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  const auto& p = picture(w, h);
  JpegEncoder enc(1);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = encode_jpeg_single(enc, p.rgba, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
                                PixelOrder::Rgba);
    bytes = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["jpeg_kB"] = static_cast<double>(bytes) / 1000.0;
}

void BM_JpegStripes(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  const auto& p = picture(w, h);
  auto threads = static_cast<unsigned>(state.range(0));
  // Made outside the loop, so starting the encoder's threads is not part of the measured time.
  JpegEncoder enc(threads);
  std::size_t bytes = 0;
  // The result is dropped: this call fills the baseline cache before the clock starts, and
  // report_ratio reads it from there.
  single_ms(p);
  LoopClock clock;
  for (auto _ : state) {
    auto r = encode_jpeg_parallel(enc, p.rgba, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h),
                                  PixelOrder::Rgba);
    bytes = r->size();
    benchmark::DoNotOptimize(r);
  }
  double frame_ms = clock.per_iteration(state);
  state.counters["jpeg_kB"] = static_cast<double>(bytes) / 1000.0;
  report_ratio(state, p, threads, frame_ms);
}

// The same stripes with a thread and a compressor made for each stripe of
// each picture: what the persistent pool saves.
void BM_JpegStripesThreadPerStripe(benchmark::State& state, std::uint32_t w, std::uint32_t h) {
  const auto& p = picture(w, h);
  auto threads = static_cast<unsigned>(state.range(0));
  auto plan = plan_stripes(static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), threads);
  const std::size_t row = std::size_t{w} * 4;
  single_ms(p);
  LoopClock clock;
  for (auto _ : state) {
    // Sized before any thread starts, so each thread writes its own element without a lock and the
    // vector never reallocates beneath them.
    std::vector<Bytes> parts(plan.stripes);
    std::vector<std::thread> ts;
    for (std::uint32_t i = 0; i < plan.stripes; ++i) {
      // i is captured by value because the loop changes it while threads run. The rest is captured
      // by reference and must outlive them, which the joins below ensure.
      ts.emplace_back([&, i] {
        std::uint32_t first = i * plan.stripe_rows;
        std::uint32_t end = std::min(first + plan.stripe_rows, h);
        JpegCompressor c;
        auto r = c.compress(std::span(p.rgba).subspan(first * row, (end - first) * row),
                            static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(end - first), PixelOrder::Rgba);
        parts[i] = std::move(*r);
      });
    }
    for (auto& t : ts) {
      t.join();
    }
    // Each part was compressed with its own stripe's height, so the whole picture's height is
    // passed here, along with the plan's restart interval.
    auto out = stitch_stripes(parts, static_cast<std::uint16_t>(h), static_cast<std::uint16_t>(plan.restart_interval));
    benchmark::DoNotOptimize(out);
  }
  report_ratio(state, p, threads, clock.per_iteration(state));
}

void BM_Downscale4KInto1080p(benchmark::State& state) {
  const auto& p = picture(3840, 2160);
  // The box is packed into 64 bits, with the width 1920 in the upper half and the height 1080 in
  // the lower.
  auto to = fit_target((std::uint64_t{1920} << 32) | 1080, 3840, 2160);
  WorkerPool pool(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    auto out = downscale(p.rgba, {3840, 2160}, *to, pool);
    benchmark::DoNotOptimize(out);
  }
  state.counters["workers"] = static_cast<double>(pool.size());
}

// The desktop picture shown on the X screen by a window that covers it.
struct ShownPicture {
  Display* dpy = nullptr;
  Window win = 0;
  explicit ShownPicture(const Picture& p) {
    // A null name makes Xlib read DISPLAY, so the window lands on whichever server that variable
    // names at this moment.
    dpy = XOpenDisplay(nullptr);
    XSetWindowAttributes attrs{};
    // Keeps a window manager from redirecting the map request, so the window is mapped at once at
    // 0, 0 and the picture can be drawn without waiting for an event.
    attrs.override_redirect = True;
    win = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, p.w, p.h, 0, CopyFromParent, InputOutput, CopyFromParent,
                        CWOverrideRedirect, &attrs);
    XMapRaised(dpy, win);
    XSync(dpy, False);
    // Swaps red and blue to match the byte order of a little-endian 32-bit pixel with red in its
    // high colour bits. The fourth byte is padding at depth 24.
    std::vector<char> bgrx(p.rgba.size());
    for (std::size_t i = 0; i < p.rgba.size(); i += 4) {
      bgrx[i] = static_cast<char>(p.rgba[i + 2]);
      bgrx[i + 1] = static_cast<char>(p.rgba[i + 1]);
      bgrx[i + 2] = static_cast<char>(p.rgba[i]);
      bgrx[i + 3] = 0;
    }
    XImage* im = XCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)), 24, ZPixmap, 0, bgrx.data(), p.w, p.h, 32,
                              0);
    GC gc = XCreateGC(dpy, win, 0, nullptr);
    XPutImage(dpy, win, gc, im, 0, 0, 0, 0, p.w, p.h);
    XSync(dpy, False);
    XFreeGC(dpy, gc);
    // XDestroyImage frees the data pointer along with the structure, but these bytes belong to the
    // bgrx vector, which would then free them a second time.
    im->data = nullptr;  // ours
    XDestroyImage(im);
  }
  ~ShownPicture() {
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
  }
};

std::uint64_t first_monitor() {
  auto list = platform::monitors();
  if (!list || list->empty()) {
    std::fprintf(stderr, "no monitor on the benchmark's display\n");
    std::exit(1);
  }
  return (*list)[0].id;
}

void BM_XShmGrab1080p(benchmark::State& state) {
  platform::ScreenGrabber grabber;
  auto id = first_monitor();
  for (auto _ : state) {
    auto im = grabber.grab(id);
    if (!im) {
      state.SkipWithError(im.error().chain().c_str());
      break;
    }
    benchmark::DoNotOptimize(im);
  }
}

// The same grab on a server that shares no memory with its clients (a remote
// X server, some VNC servers): plain XGetImage. `display` is that server.
void BM_XGetImageGrab1080p(benchmark::State& state, const std::string& display) {
  // Copied into a string because the setenv below may invalidate the pointer getenv returned.
  const std::string shared = std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "";
  setenv("DISPLAY", display.c_str(), 1);
  {
    // The inner scope destroys the grabber while DISPLAY still names its server. Both it and the
    // monitor lookup have to come after the setenv.
    platform::ScreenGrabber grabber;
    auto id = first_monitor();
    for (auto _ : state) {
      auto im = grabber.grab(id);
      if (!im) {
        state.SkipWithError(im.error().chain().c_str());
        // Leaves only the loop, so DISPLAY is put back after a failed grab too and later
        // benchmarks reach their own server.
        break;
      }
      benchmark::DoNotOptimize(im);
    }
    state.SetLabel(std::string(grabber.label()));
  }
  setenv("DISPLAY", shared.c_str(), 1);
}

void BM_GrabAndEncode1080p(benchmark::State& state) {
  platform::ScreenGrabber grabber;
  auto id = first_monitor();
  JpegEncoder enc(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    auto im = grabber.grab(id);
    if (!im) {
      state.SkipWithError(im.error().chain().c_str());
      break;
    }
    // Uses the size the grab returned, and both steps fall inside the timed loop, so the figure is
    // the cost of a whole frame.
    auto r = encode_jpeg_parallel(enc, im->pixels, static_cast<std::uint16_t>(im->width),
                                  static_cast<std::uint16_t>(im->height), PixelOrder::Rgba);
    benchmark::DoNotOptimize(r);
  }
  state.counters["threads"] = static_cast<double>(state.range(0));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (auto [w, h, name] : {std::tuple{1920u, 1080u, "1080p"}, std::tuple{3840u, 2160u, "4K"}}) {
    benchmark::RegisterBenchmark((std::string("JpegSingle/") + name).c_str(), BM_JpegSingle, w, h)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    // Registering only records the function and its arguments; nothing runs yet. Real time is
    // needed because the default CPU time covers the main thread and would miss the work of the
    // encoder's threads.
    benchmark::RegisterBenchmark((std::string("JpegStripes/") + name).c_str(), BM_JpegStripes, w, h)
        ->ArgName("threads")
        ->Arg(2)
        ->Arg(4)
        ->Arg(8)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark((std::string("JpegStripesThreadPerStripe/") + name).c_str(),
                                 BM_JpegStripesThreadPerStripe, w, h)
        ->ArgName("threads")
        ->Arg(4)
        ->Arg(8)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("Downscale4KInto1080p", BM_Downscale4KInto1080p)
      ->ArgName("workers")
      ->Arg(1)
      ->Arg(8)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();

  // The grab figures need a display: a 1080p Xvfb of our own showing the
  // picture, and one without MIT-SHM showing it too (started first: the
  // fixture's DISPLAY is the last server's).
  auto no_shm = testsupport::XServer::start(testsupport::XServer::Kind::Xvfb, 1920, 1080, {"-extension", "MIT-SHM"});
  // Has to connect before the second server starts, while DISPLAY still names this one. Declared
  // after its server, the window is also destroyed before it.
  ShownPicture shown_no_shm(picture(1920, 1080));
  const std::string no_shm_display = no_shm.display();
  auto x = testsupport::XServer::start(testsupport::XServer::Kind::Xvfb, 1920, 1080);
  ShownPicture shown(picture(1920, 1080));
  benchmark::RegisterBenchmark("XShmGrab/1080p", BM_XShmGrab1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("XGetImageGrab/1080p", BM_XGetImageGrab1080p, no_shm_display)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("GrabAndEncode/1080p", BM_GrabAndEncode1080p)
      ->ArgName("threads")
      ->Arg(1)
      ->Arg(4)
      ->Arg(8)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  // Runs while both servers and their windows, all locals of main, are still alive.
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
