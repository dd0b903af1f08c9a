// The XShm back-end, its damage reports and whole capture sessions on a
// display server the test starts itself.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <thread>

#include <X11/Xlib.h>
#include <unistd.h>

#include "capture/capture.h"
#include "capture/grab.h"
#include "capture/test_util.h"
#include "platform/capture.h"
#include "platform/display.h"
#include "support/xserver.h"

using namespace std::chrono_literals;
using capture::Jpeg;
using capture_test::decode;
using capture_test::Decoded;
using capture_test::eventually;
using testsupport::XServer;

namespace {

void paint_root(const std::string& colour) {
  int rc = 0;
  testsupport::run_command("xsetroot -solid '" + colour + "' 2>&1", &rc);
  ASSERT_EQ(rc, 0) << "xsetroot failed";
}

const platform::Monitor& monitor_named(const std::vector<platform::Monitor>& list, const std::string& name) {
  for (const auto& m : list) {
    if (m.name == name) {
      return m;
    }
  }
  throw std::runtime_error("no monitor " + name);
}

// Every pixel of the image is exactly this colour.
bool all_pixels(const platform::RgbaImage& im, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  for (std::size_t i = 0; i < im.pixels.size(); i += 4) {
    if (im.pixels[i] != r || im.pixels[i + 1] != g || im.pixels[i + 2] != b || im.pixels[i + 3] != 255) {
      return false;
    }
  }
  return !im.pixels.empty();
}

// Grabs until the picture is all `rgb` (the painting client may still be on its way).
bool grab_shows(platform::ScreenGrabber& g, std::uint64_t id, std::uint8_t r, std::uint8_t gr, std::uint8_t b) {
  return eventually([&] {
    auto im = g.grab(id);
    return im.ok() && all_pixels(*im, r, gr, b);
  });
}

// A borderless window of one colour over a rectangle of the screen.
struct ColourWindow {
  Display* dpy = nullptr;
  Window win = 0;
  ColourWindow(int x, int y, unsigned w, unsigned h, unsigned long pixel) {
    dpy = XOpenDisplay(nullptr);
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = pixel;
    win = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                        CWOverrideRedirect | CWBackPixel, &attrs);
    XMapRaised(dpy, win);
    XSync(dpy, False);
  }
  ~ColourWindow() {
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
  }
};

std::function<bool(const Decoded&)> picture_of(int w, int h, std::array<int, 3> rgb) {
  return [=](const Decoded& d) {
    return d.clean && d.width == w && d.height == h && capture_test::near(capture_test::at(d, 0, 0), rgb) &&
           capture_test::near(capture_test::at(d, w / 2, h / 2), rgb) &&
           capture_test::near(capture_test::at(d, w - 1, h - 1), rgb);
  };
}

}  // namespace

// With MIT-SHM, and without it (a remote server, some VNC servers): the same
// pictures, read the other way.
TEST(XShmGrab, MonitorPixelsComeOutAsRgbaWithOpaqueAlpha) {
  struct Case {
    std::vector<std::string> xvfb_args;
    std::string_view label;
  } cases[] = {{{}, "xshm"}, {{"-extension", "MIT-SHM"}, "xgetimage"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto x = XServer::start(XServer::Kind::Xvfb, 320, 240, c.xvfb_args);
    auto list = platform::monitors();
    ASSERT_TRUE(list.ok()) << list.error().chain();
    ASSERT_EQ(list->size(), 1u);
    const auto id = (*list)[0].id;

    platform::ScreenGrabber grabber;
    paint_root("#102030");  // distinct channels: a missed B/R swap shows
    ASSERT_TRUE(grab_shows(grabber, id, 0x10, 0x20, 0x30));
    EXPECT_EQ(grabber.label(), c.label);
    auto im = grabber.grab(id);
    ASSERT_TRUE(im.ok()) << im.error().chain();
    EXPECT_EQ(im->width, 320u);
    EXPECT_EQ(im->height, 240u);
    EXPECT_EQ(im->pixels.size(), 320u * 240 * 4);

    paint_root("#ff0000");
    EXPECT_TRUE(grab_shows(grabber, id, 255, 0, 0));
  }
}

TEST(XShmGrab, UnknownMonitorIsAnErrorAndTheGrabberRecovers) {
  auto x = XServer::start(XServer::Kind::Xvfb, 200, 100);
  auto list = platform::monitors();
  ASSERT_TRUE(list.ok());
  platform::ScreenGrabber grabber;
  auto bad = grabber.grab(0xdeadbeef);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().chain().find("is gone"), std::string::npos) << bad.error().chain();
  paint_root("#00ff00");
  EXPECT_TRUE(grab_shows(grabber, (*list)[0].id, 0, 255, 0));
}

TEST(XShmGrab, NoDisplayServerIsAnErrorValue) {
  std::string old = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  testsupport::UnusedDisplay nobody;
  setenv("DISPLAY", nobody.display().c_str(), 1);
  platform::ScreenGrabber grabber;
  auto r = grabber.grab(1);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error().chain().find("connect"), std::string::npos) << r.error().chain();
  if (old.empty()) {
    unsetenv("DISPLAY");
  } else {
    setenv("DISPLAY", old.c_str(), 1);
  }
}

TEST(XShmGrab, SecondMonitorIsItsOwnRectangleAndFollowsItsMode) {
  auto x = XServer::start(XServer::Kind::DummyXorg);
  ASSERT_EQ(testsupport::enable_second_output(), 0);
  auto list = platform::monitors();
  ASSERT_TRUE(list.ok()) << list.error().chain();
  const auto second = monitor_named(*list, "DUMMY1");
  const auto first = monitor_named(*list, "DUMMY0");
  ASSERT_EQ(second.width, 1280u);

  paint_root("#ff0000");
  ColourWindow green(second.x, second.y, second.width, second.height, 0x00ff00);
  platform::ScreenGrabber grabber;
  EXPECT_TRUE(grab_shows(grabber, second.id, 0, 255, 0));
  EXPECT_TRUE(grab_shows(grabber, first.id, 255, 0, 0));
  auto im = grabber.grab(second.id);
  ASSERT_TRUE(im.ok()) << im.error().chain();
  EXPECT_EQ(im->width, 1280u);
  EXPECT_EQ(im->height, 720u);

  // A new mode: the next grab is of the new size.
  int rc = 0;
  testsupport::run_command("xrandr --newmode qmcap2 65.0 1024 1048 1184 1344 768 771 777 806 -hsync -vsync 2>&1 && "
                           "xrandr --addmode DUMMY1 qmcap2 && xrandr --output DUMMY1 --mode qmcap2 --right-of DUMMY0",
                           &rc);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(eventually([&] {
    auto r = grabber.grab(second.id);
    return r.ok() && r->width == 1024u && r->height == 768u;
  }));
}

// The picture's B, G, R bytes are those of the grab()'s R, G, B everywhere.
bool same_as_grab(const platform::ScreenPicture& p, const platform::RgbaImage& full) {
  if (!p.pixels || !p.bgra || p.width != full.width || p.height != full.height ||
      p.pixels->size() != full.pixels.size()) {
    return false;
  }
  const auto& px = *p.pixels;
  for (std::size_t i = 0; i < px.size(); i += 4) {
    if (px[i] != full.pixels[i + 2] || px[i + 1] != full.pixels[i + 1] || px[i + 2] != full.pixels[i]) {
      return false;
    }
  }
  return true;
}

bool inside(const platform::PictureRect& r, const platform::PictureRect& box) {
  return r.x >= box.x && r.y >= box.y && r.x + r.width <= box.x + box.width && r.y + r.height <= box.y + box.height;
}

// Whether `p` lies in a System V shared-memory segment mapped into this
// process (the ones MIT-SHM attaches show as /SYSV<key>).
bool in_shared_segment(const void* p) {
  std::ifstream maps("/proc/self/maps");
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t start = 0, end = 0;
    char dash = 0;
    std::istringstream in(line);
    in >> std::hex >> start >> dash >> end;
    if (at >= start && at < end) {
      return line.find("/SYSV") != std::string::npos;
    }
  }
  return false;
}

// A kept picture is read again only where the screen changed, and a picture
// somebody still holds is never written: each change is checked against a
// whole grab by a second grabber, with the one before still held. With
// MIT-SHM the server writes the kept picture itself: its bytes lie in a
// shared segment, never copied out of one.
TEST(XShmGrab, KeptPictureIsReadWhereItChangedAndHeldPicturesStayAsTheyWere) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-extension", "MIT-SHM"}}) {
    SCOPED_TRACE(args.empty() ? "xshm" : "xgetimage");
    auto x = XServer::start(XServer::Kind::Xvfb, 320, 240, args);
    auto list = platform::monitors();
    ASSERT_TRUE(list.ok()) << list.error().chain();
    const auto id = (*list)[0].id;
    platform::ScreenGrabber grabber;
    platform::ScreenGrabber whole;
    paint_root("#000000");
    ASSERT_TRUE(grab_shows(whole, id, 0, 0, 0));
    auto first = grabber.grab_picture(id);
    ASSERT_TRUE(first.ok()) << first.error().chain();
    EXPECT_FALSE(first->changed) << "the first picture is read whole";
    EXPECT_EQ(in_shared_segment(first->pixels->data()), args.empty());
    auto still = grabber.grab_picture(id);
    ASSERT_TRUE(still.ok());
    ASSERT_TRUE(still->changed);
    EXPECT_TRUE(still->changed->empty()) << "nothing changed, nothing read";

    struct Step {
      platform::PictureRect window;
      unsigned long pixel;
    };
    const Step steps[] = {
        {{100, 60, 40, 30}, 0xff0000}, {{0, 0, 17, 9}, 0x00ff00},     {{301, 223, 19, 17}, 0x0000ff},
        {{150, 10, 3, 200}, 0x808080}, {{100, 60, 40, 30}, 0x102030},
    };
    platform::ScreenPicture held = *std::move(still);
    first->pixels.reset();  // let go: its buffer goes back to the grabber
    auto bytes = [](const rt::Buffer& b) { return std::vector<std::uint8_t>(b.begin(), b.end()); };
    std::vector<std::uint8_t> held_bytes = bytes(*held.pixels);
    std::vector<std::unique_ptr<ColourWindow>> windows;
    for (const auto& step : steps) {
      SCOPED_TRACE(step.pixel);
      windows.push_back(std::make_unique<ColourWindow>(step.window.x, step.window.y, step.window.width,
                                                       step.window.height, step.pixel));
      auto pic = grabber.grab_picture(id);
      ASSERT_TRUE(pic.ok()) << pic.error().chain();
      ASSERT_TRUE(pic->changed);
      ASSERT_FALSE(pic->changed->empty());
      for (const auto& r : *pic->changed) {
        EXPECT_TRUE(inside(r, step.window)) << r.x << "," << r.y << " " << r.width << "x" << r.height;
      }
      auto full = whole.grab(id);
      ASSERT_TRUE(full.ok());
      EXPECT_TRUE(same_as_grab(*pic, *full));
      EXPECT_EQ(bytes(*held.pixels), held_bytes) << "a held picture was written";
      EXPECT_EQ(in_shared_segment(pic->pixels->data()), args.empty());
      held = *pic;  // the one before goes back to the grabber
      held_bytes = bytes(*held.pixels);
    }
    // Windows gone: the screen as it was, told where each one was.
    windows.clear();
    ASSERT_TRUE(grab_shows(whole, id, 0, 0, 0));
    auto after = grabber.grab_picture(id);
    ASSERT_TRUE(after.ok());
    ASSERT_TRUE(after->changed);
    auto full = whole.grab(id);
    ASSERT_TRUE(full.ok());
    EXPECT_TRUE(same_as_grab(*after, *full));
  }
}

// What the damage reports tell a grabber, each case from a fresh grab of a
// still screen.
TEST(XDamageWait, ChangesOfTheMonitorAreToldAndNothingElse) {
  auto x = XServer::start(XServer::Kind::DummyXorg);
  ASSERT_EQ(testsupport::enable_second_output(), 0);
  auto list = platform::monitors();
  ASSERT_TRUE(list.ok()) << list.error().chain();
  const auto watched = monitor_named(*list, "DUMMY1");
  const auto other = monitor_named(*list, "DUMMY0");
  paint_root("#000000");

  platform::ScreenGrabber grabber;
  platform::GrabWake wake;
  // Before any picture there is nothing to compare with: changed.
  auto first = grabber.wait_change(watched.id, 10ms, wake);
  ASSERT_TRUE(first.ok()) << first.error().chain();
  EXPECT_EQ(*first, platform::ScreenChange::Changed);

  struct Case {
    std::string what;
    std::function<void()> act;  // done after the grab, before the wait
    platform::ScreenChange expected;
  };
  std::unique_ptr<ColourWindow> window;
  const std::vector<Case> cases{
      {"a still screen", [] {}, platform::ScreenChange::TimedOut},
      {"a window over the monitor",
       [&] { window = std::make_unique<ColourWindow>(watched.x + 10, watched.y + 10, 50, 40, 0xff0000); },
       platform::ScreenChange::Changed},
      {"the window gone", [&] { window.reset(); }, platform::ScreenChange::Changed},
      {"a window on the other monitor only",
       [&] { window = std::make_unique<ColourWindow>(other.x + 10, other.y + 10, 50, 40, 0x00ff00); },
       platform::ScreenChange::TimedOut},
      {"a window across the edge",
       [&] { window = std::make_unique<ColourWindow>(watched.x - 20, watched.y, 40, 40, 0x0000ff); },
       platform::ScreenChange::Changed},
      {"the root painted", [] { paint_root("#123456"); }, platform::ScreenChange::Changed},
      {"a wake-up", [&] { wake.notify(); }, platform::ScreenChange::Woken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The screen settles (the last case's window may still be drawing).
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(grabber.grab(watched.id).ok());
    c.act();
    auto r = grabber.wait_change(watched.id, 500ms, wake);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(*r, c.expected);
    (void)wake.take();
  }
}

// The shared-memory segments this process made that still exist (the ones
// the X server reads pictures into are among them).
int own_segments() {
  std::ifstream f("/proc/sysvipc/shm");
  std::string line;
  std::getline(f, line);  // the column names
  int n = 0;
  for (; std::getline(f, line);) {
    std::istringstream in(line);
    long key = 0, id = 0, perms = 0, size = 0, cpid = 0;
    if (in >> key >> id >> perms >> size >> cpid && cpid == ::getpid()) {
      ++n;
    }
  }
  return n;
}

class X11Session : public ::testing::Test {
 protected:
  void TearDown() override { rt.block_on(cap.stop_and_wait()); }
  Jpeg next_picture(rt::WatchReceiver<Jpeg>& rx, std::function<bool(const Decoded&)> accept) {
    return rt.block_on(capture_test::on_strand(rt, capture_test::next_picture_task(rx, std::move(accept), 10s)));
  }
  XServer x = XServer::start(XServer::Kind::Xvfb, 640, 480);
  rt::Runtime rt{4};
  capture::Capture cap;
};

TEST_F(X11Session, PicturesOfThePaintedDisplayFollowRepaintsAndStop) {
  paint_root("#ff0000");
  auto rx = cap.jpeg_channel().subscribe();
  auto watching = cap.subscribe();
  cap.start(rt.executor(), 0, 30);
  ASSERT_TRUE(next_picture(rx, picture_of(640, 480, {255, 0, 0})));

  paint_root("#0000ff");
  ASSERT_TRUE(next_picture(rx, picture_of(640, 480, {0, 0, 255})));

  auto mjpeg = cap.subscribe();
  auto got = capture_test::next_viewed(rt, mjpeg);
  ASSERT_TRUE(got);
  EXPECT_TRUE(picture_of(640, 480, {0, 0, 255})(decode(*got)));

  cap.stop();
  EXPECT_TRUE(cap.jpeg_channel().borrow()->empty());
  rt.block_on(cap.stop_and_wait());
  EXPECT_TRUE(cap.jpeg_channel().borrow()->empty());
  EXPECT_FALSE(cap.is_running());
}

TEST_F(X11Session, AStillScreenIsNotEncodedAgainUntilItChanges) {
  paint_root("#ff0000");
  auto rx = cap.jpeg_channel().subscribe();
  auto mjpeg = cap.subscribe();
  cap.start(rt.executor(), 0, 60);
  ASSERT_TRUE(next_picture(rx, picture_of(640, 480, {255, 0, 0})));
  // Watched for 700 ms (42 ticks at 60 a second): after what the paint still
  // brings (200 ms), a new picture is only the repeat a joining viewer needs,
  // which comes a whole repeat time after the last picture, however late a
  // loaded machine lets this thread look.
  auto version = cap.jpeg_channel().version();
  auto last_picture = std::chrono::steady_clock::now();
  const auto settled = last_picture + 200ms;
  const auto end = last_picture + 700ms;
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
    const auto now = std::chrono::steady_clock::now();
    if (cap.jpeg_channel().version() == version) {
      continue;
    }
    EXPECT_TRUE(now < settled || now - last_picture >= capture::macos_backend::REPEAT_AFTER - 100ms)
        << "a still screen encoded again " << (now - last_picture) / 1ms << " ms after its last picture";
    version = cap.jpeg_channel().version();
    last_picture = now;
  }
  {
    ColourWindow blue(100, 100, 200, 150, 0x0000ff);
    ASSERT_TRUE(next_picture(rx, [](const Decoded& d) {
      return d.clean && capture_test::near(capture_test::at(d, 200, 175), {0, 0, 255}) &&
             capture_test::near(capture_test::at(d, 10, 10), {255, 0, 0});
    }));
  }
}

TEST_F(X11Session, DisplayIndexThatDoesNotExistWarnsOnceAndGivesNoPicture) {
  capture_test::LogCapture log;
  paint_root("#ff0000");
  auto version = cap.jpeg_channel().version();
  auto watching = cap.subscribe();
  cap.start(rt.executor(), 5, 100);
  ASSERT_TRUE(eventually([&] { return log.count("capture(xshm): no monitor at index 5") >= 1; }));
  // Ticks of 10 ms go on failing the same way: nothing more is said.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log.count("capture(xshm): no monitor at index 5"), 1u);
  EXPECT_EQ(cap.jpeg_channel().version(), version);
  EXPECT_TRUE(cap.is_running());
}

// Nobody watching for a few seconds: the grabber lets go of its pictures and
// of the segments the server reads into; a viewer coming back gets pictures
// of the screen as it is then.
TEST_F(X11Session, WithNobodyWatchingThePicturesAndSegmentsAreLetGo) {
  paint_root("#ff0000");
  auto rx = cap.jpeg_channel().subscribe();
  {
    auto mjpeg = cap.subscribe();
    cap.start(rt.executor(), 0, 30);
    ASSERT_TRUE(next_picture(rx, picture_of(640, 480, {255, 0, 0})));
    EXPECT_GT(own_segments(), 0);
  }
  EXPECT_TRUE(eventually([] { return own_segments() == 0; }, capture::macos_backend::RELEASE_AFTER + 5s))
      << own_segments() << " segments are still kept with nobody watching";

  paint_root("#00ff00");
  auto again = cap.subscribe();
  ASSERT_TRUE(next_picture(rx, picture_of(640, 480, {0, 255, 0})));
  EXPECT_GT(own_segments(), 0);
}
