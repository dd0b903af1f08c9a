// Injection and the cursor on a dummy Xorg with a virtual display right of
// its first monitor: where the X pointer really ends up.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "input/input.h"
#include "platform/cursor.h"
#include "platform/display.h"
#include "platform/glib.h"
#include "platform/input.h"
#include "support/log_capture.h"
#include "support/xserver.h"
#include "vdisplay/macos_backend/vdisplay.h"

// Last: Xlib's macros (None, Bool, Status) clash with the headers above.
#include <X11/Xlib.h>
#include <png.h>

using input::PointerPhase;
using input::PointerSample;
using input::ScreenRect;
using testsupport::run_command;
using testsupport::XServer;
namespace mb = input::macos_backend;

namespace {

// Position and button are compared as one value, so a pointer in the right place with the wrong
// button state still fails.
struct Pointer {
  int x = 0;
  int y = 0;
  bool button1 = false;
  bool operator==(const Pointer&) const = default;
};

// Lets a failed comparison print the position and button.
std::ostream& operator<<(std::ostream& o, const Pointer& p) {
  return o << "(" << p.x << ", " << p.y << (p.button1 ? ", button 1" : "") << ")";
}

// The tests of this suite share one server and one virtual display, while each opens its own
// connection to look at the pointer. What a test does to the pointer or the button therefore
// carries over to the next.
class InjectX11 : public ::testing::Test {
 protected:
  // The server comes first because the virtual display is created on it. The method is checked
  // because the pointer can reach this kind of display, whereas on a "grown-screen" one presses
  // are refused and these tests could not hold.
  static void SetUpTestSuite() {
    server_ = new XServer(XServer::start(XServer::Kind::DummyXorg));
    vd_ = new vdisplay::macos_backend::VDisplay(2400, 1080, 60);
    auto r = vd_->create(2400, 1080, 60);
    ASSERT_TRUE(r.ok()) << r.error().chain();
    ASSERT_EQ(vd_->method, "CGVirtualDisplay");
  }
  // Reverse order of creation: the display is taken down while its server still runs.
  static void TearDownTestSuite() {
    delete vd_;
    vd_ = nullptr;
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    input::PEN_PRESSURE.store(true);
    mb::BUTTON_DOWN.store(false);
    mb::PEN_IN_PROXIMITY.store(false);
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    auto r = mb::rect_for_display(vd_->find_display_index());
    ASSERT_TRUE(r.ok());
    rect_ = *r;
    // The positions below are worked out from a width of 2400. An origin right of 0 makes sure
    // that a forgotten offset shows up as a wrong position.
    ASSERT_EQ(rect_.width, 2400u);
    ASSERT_GT(rect_.x, 0);
  }
  void TearDown() override {
    // Releases the button on the shared server even when a test stopped halfway through a press.
    mb::inject(rect_, {0, 0, 0, 0, 0, PointerPhase::Up, false});
    XCloseDisplay(dpy_);
  }

  // Asks the server for the pointer relative to the root window, so the coordinates cover all
  // monitors. Button 1 is one bit of the returned mask.
  Pointer read_pointer() {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(dpy_, DefaultRootWindow(dpy_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return {rx, ry, (mask & Button1Mask) != 0};
  }

  // The pointer as the server reports it, once it is `want` (or after 2 s).
  Pointer wait_for(const Pointer& want) {
    // Injected events and these queries travel over different connections, so the first answer may
    // be older than the event. On a timeout the last reading is returned, and the caller's
    // comparison then shows where the pointer really was.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    Pointer p = read_pointer();
    while (!(p == want) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      p = read_pointer();
    }
    return p;
  }

  static XServer* server_;
  static vdisplay::macos_backend::VDisplay* vd_;
  Display* dpy_ = nullptr;
  ScreenRect rect_;
};

XServer* InjectX11::server_ = nullptr;
vdisplay::macos_backend::VDisplay* InjectX11::vd_ = nullptr;

}  // namespace

// On the 2400 x 1080 display 0.5 is 1200 and 540, and 0.75 with 0.25 is 1800 and 270, each x added
// to the display's origin. The final 1, 1 lands on the last pixel, 2399 and 1079. Each step is
// awaited before the next, so no position is skipped unseen.
TEST_F(InjectX11, DownMoveUpLandsOnTheVirtualDisplay) {
  const int cx = rect_.x + 1200;
  mb::inject(rect_, {0.5, 0.5, 0.5, 0, 0, PointerPhase::Down, false});
  EXPECT_EQ(wait_for({cx, 540, true}), (Pointer{cx, 540, true}));
  mb::inject(rect_, {0.75, 0.25, 0.5, 0, 0, PointerPhase::Move, false});
  EXPECT_EQ(wait_for({rect_.x + 1800, 270, true}), (Pointer{rect_.x + 1800, 270, true}));  // a drag
  mb::inject(rect_, {0.75, 0.25, 0, 0, 0, PointerPhase::Up, false});
  EXPECT_EQ(wait_for({rect_.x + 1800, 270, false}), (Pointer{rect_.x + 1800, 270, false}));
  mb::inject(rect_, {1, 1, 0, 0, 0, PointerPhase::Move, false});
  EXPECT_EQ(wait_for({rect_.x + 2399, 1079, false}), (Pointer{rect_.x + 2399, 1079, false}));
}

// Pen samples arrive as mouse events, with x at 0.25 × 2400 = 600 and then 0.3 × 2400 = 720; their
// pressure and tilt have no effect on the pointer.
TEST_F(InjectX11, WithoutUinputThePenIsTheMouse) {
  mb::inject(rect_, {0.25, 0.5, 0.4, 20, -20, PointerPhase::Down, true});
  EXPECT_EQ(wait_for({rect_.x + 600, 540, true}), (Pointer{rect_.x + 600, 540, true}));
  // Checked during the press, when a real tablet stroke would have set the flag.
  EXPECT_FALSE(mb::PEN_IN_PROXIMITY.load());
  mb::inject(rect_, {0.3, 0.5, 0.9, 0, 0, PointerPhase::Move, true});
  EXPECT_EQ(wait_for({rect_.x + 720, 540, true}), (Pointer{rect_.x + 720, 540, true}));
  mb::inject(rect_, {0.3, 0.5, 0, 0, 0, PointerPhase::Up, true});
  EXPECT_EQ(wait_for({rect_.x + 720, 540, false}), (Pointer{rect_.x + 720, 540, false}));
}

TEST_F(InjectX11, CursorPositionIsWhereThePointerIs) {
  mb::inject(rect_, {0.1, 0.9, 0, 0, 0, PointerPhase::Move, false});
  const Pointer want{rect_.x + 240, 972, false};
  // The pointer must have arrived at 0.1 × 2400 = 240, 0.9 × 1080 = 972 before the platform is
  // asked, or an old position could be compared.
  ASSERT_EQ(wait_for(want), want);
  auto pos = platform::cursor_position();
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(*pos, (platform::CursorPosition{want.x, want.y}));
}

TEST_F(InjectX11, CursorImageIsAPngDataUrl) {
  auto img = platform::cursor_image();
  ASSERT_TRUE(img.ok()) << img.error().chain();
  const std::string prefix = "data:image/png;base64,";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(img->png.rfind(prefix, 0), 0u);
  gsize len = 0;
  // The decoder returns a newly allocated buffer, which the owner releases.
  platform::glib::Owned<guchar> raw(g_base64_decode(img->png.c_str() + prefix.size(), &len));
  ASSERT_NE(raw, nullptr);
  png_image pi{};
  // libpng needs the version set, and the rest of the struct zeroed, before it reads the header.
  pi.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&pi, raw.get(), len)) << pi.message;
  EXPECT_EQ(pi.width, img->width);
  EXPECT_EQ(pi.height, img->height);
  // Set after the header is read, since that fills in the file's own format. It asks for four
  // bytes per pixel, whatever the PNG holds.
  pi.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> px(PNG_IMAGE_SIZE(pi));
  ASSERT_TRUE(png_image_finish_read(&pi, nullptr, px.data(), 0, nullptr)) << pi.message;
  int opaque = 0;
  // Alpha is the fourth byte of each pixel, so the walk starts at 3 and steps by 4.
  for (std::size_t i = 3; i < px.size(); i += 4) {
    opaque += px[i] != 0;
  }
  EXPECT_GT(opaque, 0);  // a picture, not an empty square
  // The hotspot must be a pixel inside the image, so it is strictly less than the size.
  EXPECT_LT(img->hot_x, img->width);
  EXPECT_LT(img->hot_y, img->height);
}

// Runs the built program. Its error output goes to a file so that the monitor list and the error
// line can each be compared exactly.
TEST_F(InjectX11, InputTestWithABadIndexListsTheMonitorsAndFails) {
  int rc = -1;
  const std::string err_file = ::testing::TempDir() + "/input-test.err";
  std::string out = run_command(std::string(QM_BINARY_DIR) + "/bin/quillmar input-test --display 7 2>" + err_file, &rc);
  EXPECT_EQ(rc, 1);
  auto mons = platform::monitors();
  ASSERT_TRUE(mons.ok());
  ASSERT_EQ(mons->size(), 2u);
  // Built from the platform's own list, so the test does not depend on the output names or the
  // layout.
  std::string want = "monitors:\n";
  for (std::size_t i = 0; i < mons->size(); ++i) {
    const auto& m = (*mons)[i];
    want += fmt::format("  [{}] {} {}x{} at ({}, {}) primary={}\n", i, m.name, m.width, m.height, m.x, m.y, m.primary);
  }
  EXPECT_EQ(out, want);
  EXPECT_EQ(run_command("cat " + err_file), "Error: no monitor at index 7\n");
}

// Display 1 is the virtual one. The doubled braces stand for single ones in the output, and the
// point (0.90, 0.10) is 0.9 × 2400 = 2160 and 0.1 × 1080 = 108.
TEST_F(InjectX11, InputTestMovesThePointerOnTheChosenDisplay) {
  int rc = -1;
  std::string out = run_command(std::string(QM_BINARY_DIR) + "/bin/quillmar input-test --display 1 2>&1", &rc);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find(fmt::format("target: display[1] rect=ScreenRect {{ x: {}, y: 0, width: 2400, height: 1080 }}\n",
                                 rect_.x)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(fmt::format("  moved to (0.90, 0.10) -> expected=({}, 108)\n", rect_.x + 2160)), std::string::npos)
      << out;
  // The last point is the display's centre.
  EXPECT_EQ(wait_for({rect_.x + 1200, 540, false}), (Pointer{rect_.x + 1200, 540, false}));
}

// On a grown screen (no output shows our monitor) X keeps the pointer on the
// panel: a touch there must press nothing rather than click the panel's edge.
TEST(InjectGrownScreen, ATouchWhereThePointerCannotGoPressesNothing) {
  // Declared before the virtual display, so the server outlives it. The screen is larger than the
  // 1920 x 1080 panel, and the new display starts where the panel ends, at x = 1920.
  auto x = XServer::start(XServer::Kind::Xvfb, 5120, 2880);
  ASSERT_EQ(testsupport::use_panel_mode(1920, 1080), 0);
  vdisplay::macos_backend::VDisplay vd(1920, 1080, 60);
  ASSERT_TRUE(vd.create(1200, 800, 60).ok());
  ASSERT_EQ(vd.method, "grown-screen");
  auto rect = mb::rect_for_display(vd.display_index);
  ASSERT_TRUE(rect.ok());
  ASSERT_EQ(rect->x, 1920);

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  auto pointer = [d] {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return Pointer{rx, ry, (mask & Button1Mask) != 0};
  };
  auto down = platform::post_mouse(platform::MouseEventType::LeftDown, 2500, 400);
  EXPECT_FALSE(down.ok());
  // The server held the pointer at the panel's last column, 1919, and the button is still up.
  EXPECT_EQ(pointer(), (Pointer{1919, 400, false}));
  // A release is accepted even where a press is refused, so a button cannot stay held because the
  // finger lifted there.
  EXPECT_TRUE(platform::post_mouse(platform::MouseEventType::LeftUp, 2500, 400).ok());
  // On the panel a press is a press.
  EXPECT_TRUE(platform::post_mouse(platform::MouseEventType::LeftDown, 500, 400).ok());
  EXPECT_EQ(pointer(), (Pointer{500, 400, true}));
  EXPECT_TRUE(platform::post_mouse(platform::MouseEventType::LeftUp, 500, 400).ok());
  EXPECT_EQ(pointer(), (Pointer{500, 400, false}));

  // Touch after touch there is one refusal: said once, and how many presses
  // it cost is said when a press goes again.
  const ScreenRect grown{rect->x, rect->y, rect->width, rect->height};
  const ScreenRect panel{0, 0, 1920, 1080};
  // One whole touch, drifting right by 0.01 of the width per phase. Its x is a copy, so the
  // caller's value is unchanged.
  auto touch = [](const ScreenRect& on, double x, double y) {
    for (auto phase : {PointerPhase::Down, PointerPhase::Move, PointerPhase::Up}) {
      mb::inject(on, PointerSample{x, y, 0.5, 0, 0, phase, false});
      x += 0.01;
    }
  };
  touch(panel, 0.5, 0.5);  // whatever an earlier test left failing has ended
  testsupport::LogCapture log;
  // Three touches give three refused presses. The moves and releases between them neither add to
  // the count nor end the failure, which is why no recovery line may appear until a press succeeds
  // on the panel.
  touch(grown, 0.2, 0.3);
  touch(grown, 0.5, 0.5);
  touch(grown, 0.8, 0.1);
  const std::string refused = "マウスのイベントを送れませんでした: the pointer cannot go where no output shows";
  EXPECT_EQ(log.count(refused), 1u) << log.text();
  EXPECT_EQ(log.count("また送れます"), 0u) << log.text();
  touch(panel, 0.5, 0.5);
  EXPECT_EQ(log.count("マウスのイベントをまた送れます（送れなかったのは 3 回）"), 1u) << log.text();
  // After a recovery the same refusal is news again, so its total in the log rises to 2, and the
  // next recovery counts only this one press.
  touch(grown, 0.5, 0.5);
  EXPECT_EQ(log.count(refused), 2u) << log.text();
  touch(panel, 0.5, 0.5);
  EXPECT_EQ(log.count("（送れなかったのは 1 回）"), 1u) << log.text();
  EXPECT_FALSE(pointer().button1);
  XCloseDisplay(d);
}

// By default Xlib ends the process when its connection breaks, so each call after the server has
// gone is checked simply by returning.
TEST(InjectServerLoss, ALostServerNeverEndsTheProcess) {
  const ScreenRect r{0, 0, 800, 600};
  {
    // An optional lets the server be stopped and replaced at a chosen point within the test.
    std::optional<XServer> x;
    x.emplace(XServer::start(XServer::Kind::Xvfb, 800, 600));
    mb::inject(r, {0.5, 0.5, 0, 0, 0, PointerPhase::Move, false});
    ASSERT_TRUE(platform::cursor_position().has_value());
    // The cached connections stay open; the server goes away under them and
    // another one starts.
    x.reset();
    x.emplace(XServer::start(XServer::Kind::Xvfb, 640, 480));
    // The position follows the rectangle passed in, not the new server's size: 0.25 × 800 = 200
    // and 0.25 × 600 = 150. Reading it back shows that both injection and the cursor query have
    // connected to the new server.
    mb::inject(r, {0.25, 0.25, 0, 0, 0, PointerPhase::Move, false});
    auto pos = platform::cursor_position();
    ASSERT_TRUE(pos.has_value());
    EXPECT_EQ(*pos, (platform::CursorPosition{200, 150}));
    x.reset();
    // The server is gone and nothing answers: every call returns. The number
    // of the server just stopped is free for the next test's server to take,
    // so the display named here is one nobody runs.
    testsupport::UnusedDisplay nobody;
    setenv("DISPLAY", nobody.display().c_str(), 1);
    mb::inject(r, {0.5, 0.5, 0, 0, 0, PointerPhase::Down, false});
    EXPECT_FALSE(platform::cursor_position().has_value());
    EXPECT_FALSE(platform::cursor_image().ok());
  }
  // With DISPLAY unset there is not even a name to connect to, which must fail as quietly as a
  // server that does not answer. The up also ends the press begun above.
  unsetenv("DISPLAY");
  mb::inject(r, {0.5, 0.5, 0, 0, 0, PointerPhase::Up, false});
  EXPECT_FALSE(platform::cursor_position().has_value());
}
