// The virtual display on a real X server: a dummy Xorg with spare outputs,
// and Xvfb with none.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/display.h"
#include "platform/input.h"
#include "platform/vdisplay.h"
#include "rt/json.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/program.h"
#include "support/ws_page.h"
#include "support/xserver.h"
#include "vdisplay/macos_backend/vdisplay.h"
#include "vdisplay/macos_backend/virtual_display.h"

using testsupport::run_command;
using testsupport::XServer;
using vdisplay::macos_backend::VDisplay;
using namespace std::chrono_literals;

namespace {

struct Listed {
  std::string name;
  int w = 0, h = 0, x = 0, y = 0;
};

// `xrandr --listmonitors`: " 1: +DUMMY1 2400/635x1080/286+2048+0  DUMMY1"
// (a monitor without an output has no "+")
std::vector<Listed> xrandr_monitors() {
  std::vector<Listed> out;
  std::string text = run_command("xrandr --listmonitors");
  std::regex line(R"(\d+: \+?\*?(\S+) (\d+)/\d+x(\d+)/\d+\+(\d+)\+(\d+))");
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    out.push_back({(*it)[1], std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4]), std::stoi((*it)[5])});
  }
  return out;
}

std::string screen_size() {
  std::smatch m;
  std::string text = run_command("xrandr");
  if (std::regex_search(text, m, std::regex(R"(current (\d+) x (\d+))"))) {
    return m[1].str() + "x" + m[2].str();
  }
  return "";
}

int modes_of_ours() {
  std::string text = run_command("xrandr --verbose");
  int n = 0;
  for (std::size_t p = text.find("quillmar-"); p != std::string::npos; p = text.find("quillmar-", p + 1)) {
    ++n;
  }
  return n;
}

class VDisplayX11 : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("QUILLMAR_MAC_DISPLAY"); }
  void TearDown() override { unsetenv("QUILLMAR_MAC_DISPLAY"); }
};

}  // namespace

TEST_F(VDisplayX11, CreateResizeReleaseOnTheDummyServer) {
  auto x = XServer::start(XServer::Kind::DummyXorg);
  ASSERT_TRUE(platform::vdisplay_supported());
  const std::string before = screen_size();
  ASSERT_EQ(xrandr_monitors().size(), 1u);

  VDisplay vd(1920, 1080, 60);
  ASSERT_TRUE(vd.create(2400, 1080, 60).ok());
  EXPECT_EQ(vd.method, "CGVirtualDisplay");
  EXPECT_EQ(vd.width, 2400);
  EXPECT_EQ(vd.height, 1080);

  auto listed = xrandr_monitors();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].name, "DUMMY1");
  EXPECT_EQ(listed[1].w, 2400);
  EXPECT_EQ(listed[1].h, 1080);
  EXPECT_EQ(listed[1].x, listed[0].w);  // right of the first monitor
  EXPECT_EQ(listed[1].y, 0);

  auto mons = platform::monitors();
  ASSERT_TRUE(mons.ok());
  ASSERT_EQ(mons->size(), 2u);
  EXPECT_EQ(vd.display_index, 1u);
  EXPECT_EQ(vd.output, fmt::format("Quillmar (displayID={})", (*mons)[1].id));
  EXPECT_EQ(vd.current_display_index(), std::optional<std::size_t>(1));
  EXPECT_EQ(screen_size(), fmt::format("{}x{}", listed[0].w + 2400, std::max(listed[0].h, 1080)));

  // The refresh rate lives in the mode's timings.
  auto st = platform::vdisplay_state(vd.virtual_display->object);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->online);
  EXPECT_TRUE(st->active);
  ASSERT_TRUE(st->mode);
  EXPECT_EQ(st->mode->width, 2400u);
  EXPECT_NEAR(st->mode->refresh, 60.0, 0.1);

  const auto id = vd.virtual_display->display_id;
  ASSERT_TRUE(vd.apply_resolution(1080, 2400, 60).ok());
  listed = xrandr_monitors();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].w, 1080);
  EXPECT_EQ(listed[1].h, 2400);
  EXPECT_EQ(listed[1].x, listed[0].w);
  EXPECT_EQ(vd.virtual_display->display_id, id);  // stable for the life of the output
  EXPECT_EQ(modes_of_ours(), 1);                  // the old mode went
  EXPECT_EQ(screen_size(), fmt::format("{}x{}", listed[0].w + 1080, std::max(listed[0].h, 2400)));

  vd.release();
  EXPECT_EQ(xrandr_monitors().size(), 1u);
  EXPECT_EQ(modes_of_ours(), 0);
  EXPECT_EQ(screen_size(), before);
  EXPECT_FALSE(vd.created);

  // A second life after a release.
  ASSERT_TRUE(vd.create(1280, 800, 30).ok());
  EXPECT_EQ(xrandr_monitors().size(), 2u);
  auto again = platform::vdisplay_state(vd.virtual_display->object);
  ASSERT_TRUE(again.ok() && again->mode);
  EXPECT_NEAR(again->mode->refresh, platform::cvt_timings(1280, 800, 30).refresh(), 1e-9);
  EXPECT_NEAR(again->mode->refresh, 30.0, 0.25);  // the clock goes in 250 kHz steps
}

TEST_F(VDisplayX11, DroppingTheObjectTurnsTheOutputOff) {
  auto x = XServer::start(XServer::Kind::DummyXorg);
  {
    VDisplay vd(1920, 1080, 60);
    ASSERT_TRUE(vd.create(1600, 900, 60).ok());
    ASSERT_EQ(xrandr_monitors().size(), 2u);
  }
  EXPECT_EQ(xrandr_monitors().size(), 1u);
  EXPECT_EQ(modes_of_ours(), 0);
}

TEST_F(VDisplayX11, HugeSizesAreClampedAndNeverEndTheProcess) {
  auto x = XServer::start(XServer::Kind::DummyXorg);
  VDisplay vd(1920, 1080, 60);
  ASSERT_TRUE(vd.create(100000, 1080, 60).ok());
  ASSERT_TRUE(vd.created);
  ASSERT_EQ(vd.method, "CGVirtualDisplay");
  EXPECT_LE(vd.width, 32767);
  auto listed = xrandr_monitors();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].w, vd.width);
  EXPECT_LE(listed[1].x + listed[1].w, 32767);

  // 1e12 pixels: shrunk to the screen's limit, which is more than the
  // server's memory holds; the resize fails, the display keeps the size it
  // has, and the program goes on.
  (void)vd.apply_resolution(1'000'000, 1'000'000, 1'000'000);
  EXPECT_TRUE(vd.created);
  listed = xrandr_monitors();
  ASSERT_FALSE(listed.empty());
  for (const auto& m : listed) {
    EXPECT_LE(m.x + m.w, 32767);
    EXPECT_LE(m.h, 32767);
  }
  if (vd.virtual_display) {
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].w, vd.width);
    EXPECT_EQ(listed[1].h, vd.height);
  }
  // The server still answers.
  EXPECT_TRUE(platform::monitors().ok());
}

TEST_F(VDisplayX11, MirrorWhenAskedEvenWithSpareOutputs) {
  auto x = XServer::start(XServer::Kind::DummyXorg);
  setenv("QUILLMAR_MAC_DISPLAY", "mirror", 1);
  VDisplay vd(1920, 1080, 60);
  ASSERT_TRUE(vd.create(2400, 1080, 60).ok());
  EXPECT_EQ(vd.method, "mirror");
  EXPECT_EQ(vd.output, "DUMMY0");
  EXPECT_EQ(vd.display_index, 0u);
  EXPECT_EQ(xrandr_monitors().size(), 1u);
}

TEST_F(VDisplayX11, XvfbHasNoSpareOutputAndMirrors) {
  auto x = XServer::start(XServer::Kind::Xvfb, 1600, 900);
  EXPECT_FALSE(platform::vdisplay_supported());
  VDisplay vd(1920, 1080, 60);
  ASSERT_TRUE(vd.create(2400, 1080, 60).ok());
  EXPECT_EQ(vd.method, "mirror");
  EXPECT_EQ(vd.width, 1600);
  EXPECT_EQ(vd.height, 900);
  EXPECT_EQ(vd.current_display_index(), std::optional<std::size_t>(0));
}

TEST_F(VDisplayX11, LeftoverOutputOfACrashedRunIsReclaimed) {
  auto x = XServer::start(XServer::Kind::DummyXorg);
  {
    // A run that ended without releasing: its output stays on.
    auto out = platform::vdisplay_claim();
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(platform::vdisplay_apply(*out, 1280, 720, 60).ok());
  }
  ASSERT_EQ(xrandr_monitors().size(), 2u);
  VDisplay vd(1920, 1080, 60);
  ASSERT_TRUE(vd.create(1600, 900, 60).ok());
  auto listed = xrandr_monitors();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].name, "DUMMY1");
  EXPECT_EQ(listed[1].w, 1600);
  vd.release();
  EXPECT_EQ(xrandr_monitors().size(), 1u);
  EXPECT_EQ(modes_of_ours(), 0);
}

std::optional<Listed> listed_as(const std::string& name) {
  for (const auto& m : xrandr_monitors()) {
    if (m.name == name) {
      return m;
    }
  }
  return std::nullopt;
}

// Xvfb whose framebuffer may grow to 5120x2880, its one output at 1920x1080:
// a laptop's panel on a GPU with no spare output.
XServer panel_server() {
  auto x = XServer::start(XServer::Kind::Xvfb, 5120, 2880);
  if (testsupport::use_panel_mode(1920, 1080) != 0 || screen_size() != "1920x1080") {
    throw std::runtime_error("xrandr could not set the panel's mode");
  }
  return x;
}

TEST_F(VDisplayX11, WithoutASpareOutputTheScreenGrowsAndAMonitorOfOursCoversTheNewPart) {
  auto x = panel_server();
  ASSERT_TRUE(platform::vdisplay_supported());
  VDisplay vd(1920, 1080, 60);
  ASSERT_TRUE(vd.create(2400, 1080, 60).ok());
  EXPECT_EQ(vd.method, "grown-screen");
  EXPECT_EQ(vd.width, 2400);
  EXPECT_EQ(vd.height, 1080);
  auto ours = listed_as("QUILLMAR-VD");
  ASSERT_TRUE(ours) << run_command("xrandr --listmonitors");
  EXPECT_EQ(ours->x, 1920);
  EXPECT_EQ(ours->y, 0);
  EXPECT_EQ(ours->w, 2400);
  EXPECT_EQ(ours->h, 1080);
  EXPECT_EQ(screen_size(), "4320x1080");
  auto mons = platform::monitors();
  ASSERT_TRUE(mons.ok());
  ASSERT_EQ(mons->size(), 2u);
  EXPECT_EQ((*mons)[vd.display_index].name, "QUILLMAR-VD");
  EXPECT_EQ(vd.current_display_index(), std::optional<std::size_t>(vd.display_index));
  // Xinerama, which window managers read, has it too.
  EXPECT_NE(run_command("xdpyinfo -ext XINERAMA").find(": 2400x1080 @ 1920,0"), std::string::npos)
      << run_command("xdpyinfo -ext XINERAMA");

  // Turned to portrait: the screen follows the monitor.
  auto turned = vd.apply_resolution(1080, 2400, 60);
  ASSERT_TRUE(turned.ok()) << turned.error().chain();
  ours = listed_as("QUILLMAR-VD");
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->w, 1080);
  EXPECT_EQ(ours->h, 2400);
  EXPECT_EQ(ours->x, 1920);
  EXPECT_EQ(screen_size(), "3000x2400");
  EXPECT_EQ(xrandr_monitors().size(), 2u);

  // Beyond what the framebuffer can grow to: kept to it.
  ASSERT_TRUE(vd.apply_resolution(9000, 1080, 60).ok());
  EXPECT_EQ(vd.width, 5120 - 1920);
  EXPECT_EQ(screen_size(), "5120x1080");

  vd.release();
  EXPECT_FALSE(listed_as("QUILLMAR-VD"));
  EXPECT_EQ(xrandr_monitors().size(), 1u);
  EXPECT_EQ(screen_size(), "1920x1080");

  // And made again after a release.
  ASSERT_TRUE(vd.create(1280, 800, 30).ok());
  EXPECT_EQ(vd.method, "grown-screen");
  EXPECT_EQ(screen_size(), "3200x1080");
}

// The pointer's place as the server has it.
std::pair<int, int> pointer_at() {
  std::smatch m;
  std::string text = run_command("xdotool getmouselocation");
  if (std::regex_search(text, m, std::regex(R"(x:(\d+) y:(\d+))"))) {
    return {std::stoi(m[1].str()), std::stoi(m[2].str())};
  }
  return {-1, -1};
}

// The output xrandr marks primary, or none.
std::string primary_output() {
  std::smatch m;
  std::string text = run_command("xrandr");
  if (std::regex_search(text, m, std::regex(R"((\S+) connected primary)"))) {
    return m[1].str();
  }
  return "";
}

// The "Panning:" lines of xrandr --verbose, one per output that pans.
std::vector<std::string> pannings() {
  std::vector<std::string> out;
  std::string text = run_command("xrandr --verbose");
  std::regex line(R"(Panning:\s+(\S+))");
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// On an xf86 server (the dummy driver, as modesetting and amdgpu) the grown
// screen comes with a panning per lit CRTC over its own mode, tracking the
// whole screen: the pointer enters our monitor, the panel stays where it is,
// and the release gives the panning back with the screen.
TEST_F(VDisplayX11, OnXorgThePointerEntersTheGrownScreen) {
  auto x = XServer::start(XServer::Kind::DummyXorg);
  run_command("xrandr --output DUMMY0 --mode 1920x1080 --noprimary");
  ASSERT_EQ(screen_size(), "1920x1080");
  ASSERT_TRUE(pannings().empty()) << run_command("xrandr --verbose");
  ASSERT_EQ(primary_output(), "");
  setenv("QUILLMAR_VD_METHOD", "grown-screen", 1);
  VDisplay vd(1920, 1080, 60);
  ASSERT_TRUE(vd.create(2400, 1080, 60).ok());
  unsetenv("QUILLMAR_VD_METHOD");
  ASSERT_EQ(vd.method, "grown-screen");
  EXPECT_EQ(screen_size(), "4320x1080");
  EXPECT_TRUE(vd.pointer_reaches);
  EXPECT_EQ(pannings(), (std::vector<std::string>{"1920x1080+0+0"})) << run_command("xrandr --verbose");
  // Where no output was primary the panel is, so windows open where the user looks.
  EXPECT_EQ(primary_output(), "DUMMY0");
  auto panel = listed_as("DUMMY0");
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->x, 0);
  EXPECT_EQ(panel->w, 1920);
  ASSERT_TRUE(platform::post_mouse(platform::MouseEventType::Moved, 3000, 500).ok());
  EXPECT_EQ(pointer_at(), (std::pair{3000, 500}));
  ASSERT_TRUE(platform::post_mouse(platform::MouseEventType::Moved, 4300, 1000).ok());
  EXPECT_EQ(pointer_at(), (std::pair{4300, 1000}));

  // Turned, and back wider than before: the tracking area follows the
  // screen, the panning stays the panel's own mode (Xorg grows and shrinks a
  // panning area with the screen) and our monitor stays right of the panel.
  ASSERT_TRUE(vd.apply_resolution(1080, 2400, 60).ok());
  EXPECT_TRUE(vd.pointer_reaches);
  ASSERT_TRUE(platform::post_mouse(platform::MouseEventType::Moved, 2500, 2000).ok());
  EXPECT_EQ(pointer_at(), (std::pair{2500, 2000}));
  EXPECT_EQ(pannings(), (std::vector<std::string>{"1920x1080+0+0"})) << run_command("xrandr --verbose");
  ASSERT_TRUE(vd.apply_resolution(2800, 1080, 60).ok());
  EXPECT_EQ(screen_size(), "4720x1080");
  EXPECT_EQ(pannings(), (std::vector<std::string>{"1920x1080+0+0"})) << run_command("xrandr --verbose");
  auto moved = listed_as("QUILLMAR-VD");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->x, 1920);
  EXPECT_EQ(listed_as("DUMMY0")->w, 1920);
  ASSERT_TRUE(platform::post_mouse(platform::MouseEventType::Moved, 4700, 1000).ok());
  EXPECT_EQ(pointer_at(), (std::pair{4700, 1000}));

  vd.release();
  EXPECT_EQ(screen_size(), "1920x1080");
  EXPECT_TRUE(pannings().empty()) << run_command("xrandr --verbose");
  EXPECT_FALSE(listed_as("QUILLMAR-VD"));
  EXPECT_EQ(primary_output(), "");

  // A run killed with the display up: the next start takes it all back,
  // mirroring or not.
  {
    auto out = platform::vdisplay_claim(platform::VirtualKind::GrownScreen);
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(platform::vdisplay_apply(*out, 2400, 1080, 60).ok());
  }
  ASSERT_FALSE(pannings().empty());
  setenv("QUILLMAR_MAC_DISPLAY", "mirror", 1);
  VDisplay next(1920, 1080, 60);
  ASSERT_TRUE(next.create(2400, 1080, 60).ok());
  EXPECT_EQ(next.method, "mirror");
  EXPECT_EQ(screen_size(), "1920x1080");
  EXPECT_TRUE(pannings().empty()) << run_command("xrandr --verbose");
  EXPECT_FALSE(listed_as("QUILLMAR-VD"));
  EXPECT_EQ(primary_output(), "");
}

namespace {

// The set-up's state once it no longer prepares (within 20 s).
std::string setup_state(testsupport::Program& q) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::string state;
  do {
    auto r = testsupport::http(q.port(), "GET", "/api/setup", q.key());
    state = r.json().is_object() ? r.json().value("state", "") : "";
    if (!state.empty() && state != "preparing") {
      return state;
    }
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  return state;
}

rt::Json pointer(const char* phase, double x, double y, bool pen) {
  rt::Json p{{"type", "pointer"}, {"phase", phase}, {"x", x}, {"y", y}};
  if (pen) {
    p["pointerType"] = "pen";
    p["pressure"] = 0.5;
  }
  return p;
}

struct Seen {
  std::string what;  // "press", "motion", "release"
  int x = 0, y = 0;
};

// The touch window's events from its `from`-th line on, whole lines only.
std::vector<Seen> events(const testsupport::Proc& win, std::size_t from) {
  std::vector<Seen> out;
  const std::string& text = win.out();
  std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    std::istringstream words(line);
    Seen e;
    int button = 0;
    words >> e.what;
    if (n < from || (e.what != "press" && e.what != "motion" && e.what != "release")) {
      continue;
    }
    if (e.what != "motion") {
      words >> button;
    }
    words >> e.x >> e.y;
    out.push_back(e);
  }
  return out;
}

std::size_t line_count(const testsupport::Proc& win) {
  return static_cast<std::size_t>(std::count(win.out().begin(), win.out().end(), '\n'));
}

// The events from the `from`-th line on once the last is a release (or 5 s passed).
std::vector<Seen> until_release(testsupport::Proc& win, std::size_t from) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  auto seen = events(win, from);
  while ((seen.empty() || seen.back().what != "release") && std::chrono::steady_clock::now() < until) {
    win.collect(50ms);
    seen = events(win, from);
  }
  return seen;
}

}  // namespace

// The whole way on the dummy Xorg (an xf86 server, as modesetting and amdgpu
// are) with openbox, the real program and a phone: a phone's screen makes the
// grown screen, a tap and a pen stroke land in a window maximised on our
// monitor, the program's end gives everything back, and a run killed with the
// display up leaves nothing once the next one has started.
TEST_F(VDisplayX11, APhoneTouchesAndDrawsOnTheGrownScreenAndEveryRunGivesItBack) {
  auto x = XServer::start(XServer::Kind::DummyXorg);
  run_command("xrandr --output DUMMY0 --mode 1920x1080 --noprimary");
  const auto as_before = [] {
    return screen_size() == "1920x1080" && pannings().empty() && primary_output().empty() &&
           !listed_as("QUILLMAR-VD");
  };
  const auto layout = [] { return run_command("xrandr --verbose; xrandr --listmonitors"); };
  ASSERT_TRUE(as_before()) << layout();
  testsupport::TempHome wm_dir;
  auto wm = testsupport::start_openbox(wm_dir.root);
  testsupport::TempHome home;
  auto run = [&] {
    testsupport::Program::Options o;
    o.config_root = home.root;
    o.env = {{"QUILLMAR_VD_METHOD", "grown-screen"}};
    auto q = std::make_unique<testsupport::Program>(o);
    EXPECT_EQ(setup_state(*q), "ready") << q->log();
    return q;
  };
  auto quit = [](testsupport::Program& q) {
    q.proc().signal(SIGINT);
    EXPECT_EQ(q.proc().wait_exit(15s), std::optional<int>(0)) << q.log();
  };
  auto phone_joins = [](testsupport::Program& q, testsupport::WsPage& phone) {
    phone.register_mobile();
    phone.send(rt::Json{{"type", "device-info"}, {"screenW", 2400}, {"screenH", 1080}, {"refreshHz", 60}});
    auto ready = phone.next_of_skipping("stream-ready", 10s);
    EXPECT_FALSE(ready.contains("mirror")) << ready.dump() << q.log();
  };

  {
    auto q = run();
    testsupport::WsPage phone(q->port(), q->key());
    phone_joins(*q, phone);
    auto status = testsupport::http(q->port(), "GET", "/api/vd/status", q->key()).json();
    EXPECT_EQ(status.value("method", ""), "grown-screen") << status.dump();
    auto ours = listed_as("QUILLMAR-VD");
    ASSERT_TRUE(ours) << layout();
    ASSERT_EQ((std::vector<int>{ours->x, ours->y, ours->w, ours->h}), (std::vector<int>{1920, 0, 2400, 1080}));
    EXPECT_EQ(screen_size(), "4320x1080");
    EXPECT_EQ(pannings(), (std::vector<std::string>{"1920x1080+0+0"})) << layout();
    EXPECT_EQ(primary_output(), "DUMMY0");

    testsupport::Proc win({"/usr/bin/python3", std::string(QM_SOURCE_DIR) + "/tests/vdisplay/x11/touch_window.py",
                           "1920", "0", "2400", "1080"},
                          testsupport::Env{{"NO_AT_BRIDGE", "1"}});
    ASSERT_TRUE(win.wait_for_stdout("ready 1920 0 2400 1080\n", 10s)) << win.out() << win.err();

    // A tap at the phone's centre presses at the window's centre.
    std::size_t from = line_count(win);
    phone.send(pointer("down", 0.5, 0.5, false));
    phone.send(pointer("up", 0.5, 0.5, false));
    auto tap = until_release(win, from);
    ASSERT_FALSE(tap.empty()) << q->log();
    EXPECT_EQ(tap.front().what, "press");
    EXPECT_LE(std::abs(tap.front().x - (1920 + 1200)), 2) << win.out();
    EXPECT_LE(std::abs(tap.front().y - 540), 2) << win.out();
    EXPECT_EQ(tap.back().what, "release");

    // A pen stroke from a quarter across to three quarters draws along its line.
    from = line_count(win);
    phone.send(pointer("down", 0.25, 0.25, true));
    for (int i = 1; i <= 10; ++i) {
      phone.send(pointer("move", 0.25 + 0.05 * i, 0.25 + 0.025 * i, true));
    }
    phone.send(pointer("up", 0.75, 0.5, true));
    auto stroke = until_release(win, from);
    ASSERT_GE(stroke.size(), 3u) << win.out();
    EXPECT_EQ(stroke.front().what, "press");
    EXPECT_LE(std::abs(stroke.front().x - (1920 + 600)), 2) << win.out();
    EXPECT_LE(std::abs(stroke.front().y - 270), 2) << win.out();
    for (const auto& e : stroke) {
      // On the line y - 270 = (x - 2520) * 270 / 1200.
      EXPECT_LE(std::abs((e.y - 270) * 1200 - (e.x - 2520) * 270), 3 * 1200) << e.what << " " << e.x << "," << e.y;
    }
    EXPECT_GE(std::count_if(stroke.begin(), stroke.end(), [](const Seen& e) { return e.what == "motion"; }), 1)
        << win.out();
    EXPECT_EQ(stroke.back().what, "release");
    EXPECT_LE(std::abs(stroke.back().x - (1920 + 1800)), 2) << win.out();
    EXPECT_LE(std::abs(stroke.back().y - 540), 2) << win.out();

    // The program's end gives the screen, the panning and the primary output back.
    quit(*q);
  }
  EXPECT_TRUE(as_before()) << layout();

  // Killed with the display up: all of it stays until the next run starts,
  // which takes it back before it makes its own.
  {
    auto q = run();
    testsupport::WsPage phone(q->port(), q->key());
    phone_joins(*q, phone);
    ASSERT_TRUE(listed_as("QUILLMAR-VD"));
    q->proc().signal(SIGKILL);
    ASSERT_TRUE(q->proc().wait_exit(5s));
  }
  EXPECT_TRUE(listed_as("QUILLMAR-VD"));
  EXPECT_EQ(screen_size(), "4320x1080");
  {
    auto q = run();
    const auto mons = xrandr_monitors();
    EXPECT_EQ(std::count_if(mons.begin(), mons.end(), [](const Listed& m) { return m.name == "QUILLMAR-VD"; }), 1)
        << layout();
    EXPECT_EQ(pannings(), (std::vector<std::string>{"1920x1080+0+0"})) << layout();
    quit(*q);
  }
  EXPECT_TRUE(as_before()) << layout();
}

// A primary output the user chose is left as it is, and stays after the release.
TEST_F(VDisplayX11, TheUsersPrimaryOutputStays) {
  auto x = XServer::start(XServer::Kind::DummyXorg);
  ASSERT_EQ(testsupport::enable_second_output(), 0);
  run_command("xrandr --output DUMMY1 --primary");
  setenv("QUILLMAR_VD_METHOD", "grown-screen", 1);
  VDisplay vd(1920, 1080, 60);
  ASSERT_TRUE(vd.create(1200, 800, 60).ok());
  unsetenv("QUILLMAR_VD_METHOD");
  EXPECT_EQ(primary_output(), "DUMMY1");
  vd.release();
  EXPECT_EQ(primary_output(), "DUMMY1");
}

// Xvfb has no panning: the pointer stays on the panel, and the display says so.
TEST_F(VDisplayX11, WhereThePointerCannotEnterTheDisplaySaysSo) {
  auto x = panel_server();
  testsupport::LogCapture log;
  VDisplay vd(1920, 1080, 60);
  ASSERT_TRUE(vd.create(2400, 1080, 60).ok());
  ASSERT_EQ(vd.method, "grown-screen");
  EXPECT_FALSE(vd.pointer_reaches);
  EXPECT_FALSE(vd.status().pointer_reaches);
  ASSERT_TRUE(vd.apply_resolution(1600, 900, 60).ok());
  EXPECT_EQ(log.count("タッチとペンはこの仮想ディスプレイに届きません"), 1u) << log.text();
  // The check puts the pointer back where it was.
  EXPECT_EQ(pointer_at().first < 1920, true);
  vd.release();
  EXPECT_TRUE(vd.pointer_reaches);
}

TEST_F(VDisplayX11, AMonitorOfOursLeftByAKilledRunGoesAtStart) {
  struct Case {
    const char* mode;  // QUILLMAR_MAC_DISPLAY, or none
    std::size_t monitors_after;
    const char* screen_after;
  } cases[] = {{"mirror", 1, "1920x1080"}, {nullptr, 2, "3520x1080"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode != nullptr ? c.mode : "virtual");
    auto x = panel_server();
    {
      // A run that ended without releasing: its monitor and the grown screen stay.
      auto out = platform::vdisplay_claim();
      ASSERT_TRUE(out.ok());
      ASSERT_EQ(out->kind, platform::VirtualKind::GrownScreen);
      ASSERT_TRUE(platform::vdisplay_apply(*out, 2400, 1080, 60).ok());
    }
    ASSERT_TRUE(listed_as("QUILLMAR-VD"));
    ASSERT_EQ(screen_size(), "4320x1080");
    if (c.mode != nullptr) {
      setenv("QUILLMAR_MAC_DISPLAY", c.mode, 1);
    }
    VDisplay vd(1920, 1080, 60);
    ASSERT_TRUE(vd.create(1600, 900, 60).ok());
    EXPECT_EQ(xrandr_monitors().size(), c.monitors_after) << run_command("xrandr --listmonitors");
    EXPECT_EQ(screen_size(), c.screen_after);
    vd.release();
    EXPECT_EQ(screen_size(), "1920x1080");
    unsetenv("QUILLMAR_MAC_DISPLAY");
  }
}

TEST_F(VDisplayX11, DiagListsThePlatformAndTheMonitors) {
  auto x = XServer::start(XServer::Kind::DummyXorg);
  int rc = -1;
  std::string out = run_command(std::string(QM_BINARY_DIR) + "/bin/quillmar vdisplay-diag", &rc);
  EXPECT_EQ(rc, 0);
  auto mons = platform::monitors();
  ASSERT_TRUE(mons.ok());
  EXPECT_EQ(out, fmt::format("-- X11: virtual display available=true --\n"
                             "platform::monitors (XRRGetMonitors):\n"
                             "  [0] id={} DUMMY0 {}x{} primary=true\n",
                             (*mons)[0].id, (*mons)[0].width, (*mons)[0].height));
}

TEST_F(VDisplayX11, DiagOnXvfbSaysNoVirtualDisplay) {
  auto x = XServer::start(XServer::Kind::Xvfb, 1600, 900);
  int rc = -1;
  std::string out = run_command(std::string(QM_BINARY_DIR) + "/bin/quillmar vdisplay-diag", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("-- X11: virtual display available=false --\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" screen 1600x900 primary="), std::string::npos) << out;
}

TEST_F(VDisplayX11, ALostServerNeverEndsTheProcess) {
  VDisplay vd(1920, 1080, 60);
  {
    auto x = XServer::start(XServer::Kind::DummyXorg);
    ASSERT_TRUE(vd.create(2400, 1080, 60).ok());
  }
  // The stopped server's number is free for another test's server to take;
  // this one nobody runs.
  testsupport::UnusedDisplay nobody;
  setenv("DISPLAY", nobody.display().c_str(), 1);
  EXPECT_FALSE(vd.apply_resolution(1080, 2400, 60).ok());
  EXPECT_EQ(vd.width, 2400);
  EXPECT_EQ(vd.current_display_index(), std::nullopt);
  vd.release();  // the output cannot be turned off any more: a warning, no more
  EXPECT_FALSE(vd.created);
  EXPECT_FALSE(vd.create(2400, 1080, 60).ok());  // neither a display nor a mirror
  unsetenv("DISPLAY");
}
