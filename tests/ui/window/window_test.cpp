// The main window under Xvfb (and the dummy Xorg with openbox, for where it
// opens): the window program around the test's own page,
// and the real quillmar in window mode.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/vdisplay.h"
#include "platform/windows.h"
#include "support/ws_page.h"
#include "support/x_input_state.h"
#include "support/xserver.h"
#include "ui/window/harness.h"

namespace {

using namespace uitest;
using testsupport::XServer;

constexpr const char* CLEAN_UP_LINE = "ウィンドウが閉じられました。後片付け中...";
constexpr const char* CLEAN_UP_LINE_EN = "The window was closed. Cleaning up...";

std::string resize(double w, double h) {
  return R"({"action":"post","body":"{\"type\":\"resize\",\"width\":)" + std::to_string(w) + R"(,\"height\":)" +
         std::to_string(h) + R"(}"})";
}

std::string post(const std::string& escaped_body) { return R"({"action":"post","body":")" + escaped_body + R"("})"; }

// Asks the window to close until the question is on screen. A close request
// that comes while the last question is still being taken down finds it still
// asking and is ignored, as one during the question is: the user closes again.
std::optional<Window> close_until_asked(XLook& x, Window window) {
  std::optional<Window> question;
  for (int attempt = 0; attempt < 10 && !question; ++attempt) {
    x.send_delete(window);
    question = x.wait_window("Quillmar", true, 1s);
  }
  return question;
}

std::string size_list(const std::vector<std::pair<int, int>>& sizes) {
  std::string s;
  for (auto [w, h] : sizes) {
    s += std::to_string(w) + "x" + std::to_string(h) + " ";
  }
  return s;
}

// The window program showing the page server's page, its window found.
struct App {
  PageServer pages;
  Proc proc;
  XLook x;
  Window window = 0;

  explicit App(bool streaming = false, std::map<std::string, std::string> env = {})
      : proc(streaming ? std::vector<std::string>{QM_UI_WINDOW_APP, std::to_string(pages.port()), "--streaming"}
                       : std::vector<std::string>{QM_UI_WINDOW_APP, std::to_string(pages.port())},
             env) {
    auto w = x.wait_window("Quillmar", false, 20s);
    if (!w) {
      throw std::runtime_error("no window; stderr: " + proc.err());
    }
    window = *w;
    // The page runs and has its window.ipc.
    auto first = pages.wait_poll("localhost", 0, 30s);
    if (!first) {
      throw std::runtime_error("the page never asked for orders; stderr: " + proc.err());
    }
    EXPECT_EQ(first->ipc, "object");
  }

  bool wait_size(int w, int h, std::chrono::milliseconds limit = 10s) {
    return wait_until(
        [&] {
          auto g = x.geometry(window);
          return g.width == w && g.height == h;
        },
        limit);
  }
};

TEST(Window, OpensAtTheInitialSizeOfThePrimaryMonitor) {
  struct Case {
    std::uint32_t screen_w, screen_h;
    const char* gdk_scale;
    int width, height;  // X pixels
  } cases[] = {
      {1920, 1080, "1", 390, 770},
      {1366, 768, "1", 390, 688},
      {1280, 540, "1", 390, 480},
      {1920, 1080, "2", 780, 960},  // 960 x 540 points
  };
  for (const auto& c : cases) {
    auto xs = XServer::start(XServer::Kind::Xvfb, c.screen_w, c.screen_h);
    App app(false, {{"GDK_SCALE", c.gdk_scale}});
    auto g = app.x.geometry(app.window);
    EXPECT_EQ(g.width, c.width) << c.screen_w << "x" << c.screen_h << " scale " << c.gdk_scale;
    EXPECT_EQ(g.height, c.height) << c.screen_w << "x" << c.screen_h << " scale " << c.gdk_scale;
  }
}

TEST(Window, ResizeFromThePageIsClampedAndOnlyNumbersCount) {
  auto xs = XServer::start(XServer::Kind::Xvfb, 1920, 1080);
  App app;
  app.x.track(app.window);
  app.pages.order(resize(100, 100));
  app.pages.order(resize(700.2, 5000));
  ASSERT_TRUE(app.wait_size(700, 1000)) << size_list(app.x.sizes_seen());  // 1200 fitted to 1080 - 80
  // Malformed requests, then one good one: only the good one may show.
  for (const char* body :
       {R"({\"type\":\"resize\",\"width\":\"800\",\"height\":900})", R"({\"type\":\"resize\",\"width\":800})",
        R"({\"type\":\"resize\",\"height\":900})", R"({\"type\":\"resize\",\"width\":true,\"height\":900})",
        R"({\"type\":\"move\",\"width\":800,\"height\":900})", R"(resize 800 900)"}) {
    app.pages.order(post(body));
  }
  app.pages.order(R"({"action":"post-object"})");
  app.pages.order(resize(500, 800));
  ASSERT_TRUE(app.wait_size(500, 800)) << size_list(app.x.sizes_seen());
  auto seen = app.x.sizes_seen();
  std::vector<std::pair<int, int>> expected = {{390, 770}, {700, 1000}, {500, 800}};
  EXPECT_EQ(seen, expected) << size_list(seen);
}

TEST(Window, MessagesFromAnotherAddressAreIgnored) {
  auto xs = XServer::start(XServer::Kind::Xvfb, 1920, 1080);
  App app;
  app.x.track(app.window);
  auto before = app.pages.polls();
  app.pages.order(R"({"action":"go","url":"http://127.0.0.1:)" + std::to_string(app.pages.port()) + R"(/"})");
  auto foreign = app.pages.wait_poll("127.0.0.1", before, 20s);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->ipc, "undefined");  // the page there gets no window.ipc
  // Straight to the web view's handler, past window.ipc.
  app.pages.order(resize(1200, 900));
  before = app.pages.polls();
  app.pages.order(R"({"action":"go","url":"http://localhost:)" + std::to_string(app.pages.port()) + R"(/?back"})");
  ASSERT_TRUE(app.pages.wait_poll("localhost", before, 20s));
  app.pages.order(resize(600, 900));
  ASSERT_TRUE(app.wait_size(600, 900)) << size_list(app.x.sizes_seen());
  std::vector<std::pair<int, int>> expected = {{390, 770}, {600, 900}};
  EXPECT_EQ(app.x.sizes_seen(), expected) << size_list(app.x.sizes_seen());
}

TEST(Window, ResizeKeepsTheWindowOnScreen) {
  auto xs = XServer::start(XServer::Kind::Xvfb, 1920, 1080);
  App app;
  // Sticking out on the right: a resize to the same size moves it back in.
  testsupport::run_command("xdotool windowmove --sync " + std::to_string(app.window) + " 1700 100");
  ASSERT_TRUE(wait_until([&] { return app.x.geometry(app.window).x == 1700; }, 5s));
  app.pages.order(resize(390, 770));
  ASSERT_TRUE(wait_until([&] { return app.x.geometry(app.window).x == 1530; }, 10s)) << app.x.geometry(app.window).x;
  EXPECT_EQ(app.x.geometry(app.window).y, 100);
  // Below the bottom edge.
  testsupport::run_command("xdotool windowmove --sync " + std::to_string(app.window) + " 200 600");
  ASSERT_TRUE(wait_until([&] { return app.x.geometry(app.window).y == 600; }, 5s));
  app.pages.order(resize(390, 770));
  ASSERT_TRUE(wait_until([&] { return app.x.geometry(app.window).y == 310; }, 10s)) << app.x.geometry(app.window).y;
  EXPECT_EQ(app.x.geometry(app.window).x, 200);
  // Wholly inside: the size changes, the place does not.
  testsupport::run_command("xdotool windowmove --sync " + std::to_string(app.window) + " 300 100");
  ASSERT_TRUE(wait_until([&] { return app.x.geometry(app.window).x == 300; }, 5s));
  app.pages.order(resize(390, 770));
  app.pages.order(resize(420, 800));
  ASSERT_TRUE(app.wait_size(420, 800));
  auto g = app.x.geometry(app.window);
  EXPECT_EQ(g.x, 300);
  EXPECT_EQ(g.y, 100);
}

// While a virtual display is up, the window opens on the panel, whatever the
// window manager makes of the monitor list. Where no output is primary Xorg
// lists the output of ours first when it has the lower CRTC (the panel on
// DUMMY2, ours on DUMMY0), and openbox opens new windows on the first
// monitor; a grown screen makes the panel primary itself.
TEST(Window, OpensOnThePanelWhileAVirtualDisplayIsUp) {
  for (auto kind : {platform::VirtualKind::SpareOutput, platform::VirtualKind::GrownScreen}) {
    SCOPED_TRACE(kind == platform::VirtualKind::SpareOutput ? "spare output" : "grown screen");
    auto xs = XServer::start(XServer::Kind::DummyXorg);
    int rc = -1;
    testsupport::run_command("xrandr --addmode DUMMY2 1920x1080 && xrandr --output DUMMY2 --mode 1920x1080 --pos 0x0 "
                             "--output DUMMY0 --off --noprimary",
                             &rc);
    ASSERT_EQ(rc, 0);
    auto out = platform::vdisplay_claim(kind);
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(platform::vdisplay_apply(*out, 1600, 900, 60).ok());
    auto shown = platform::virtual_display_monitor();
    ASSERT_TRUE(shown);
    ASSERT_EQ(shown->x, 1920);
    testsupport::TempHome wm_dir;
    auto wm = testsupport::start_openbox(wm_dir.root);
    {
      App app;
      // openbox has framed it, so its place is final.
      ASSERT_TRUE(wait_until([&] { return app.x.geometry(app.window).y > 0; }, 5s));
      auto g = app.x.geometry(app.window);
      EXPECT_TRUE(wait_until(
          [&] {
            g = app.x.geometry(app.window);
            return g.x >= 0 && g.x + g.width <= 1920 && g.y + g.height <= 1080;
          },
          5s))
          << g.x << "," << g.y << " " << g.width << "x" << g.height;
    }
    EXPECT_TRUE(platform::vdisplay_release(*out).ok());
  }
}

TEST(Window, ScaledScreenUsesPoints) {
  auto xs = XServer::start(XServer::Kind::Xvfb, 1920, 1080);
  App app(false, {{"GDK_SCALE", "2"}});
  // 1000 x 1000 on 960 x 540 points: 920 x 480 points, twice that in pixels.
  app.pages.order(resize(1000, 1000));
  EXPECT_TRUE(app.wait_size(1840, 960)) << app.x.geometry(app.window).width << "x" << app.x.geometry(app.window).height;
}

TEST(Window, ClosingWhenNotStreamingCleansUpAndExitsZero) {
  auto xs = XServer::start(XServer::Kind::Xvfb, 1920, 1080);
  App app(false);
  app.x.send_delete(app.window);
  auto status = app.proc.wait_exit(15s);
  ASSERT_TRUE(status) << app.proc.err();
  EXPECT_EQ(*status, 0) << app.proc.err();
  EXPECT_EQ(app.proc.out(), "clean-up ran\n");
  EXPECT_TRUE(app.x.windows("Quillmar", true).empty());  // no question was asked
}

TEST(Window, ClosingWhileStreamingAsksAndNoKeepsTheWindow) {
  auto xs = XServer::start(XServer::Kind::Xvfb, 1920, 1080);
  App app(true);
  app.x.send_delete(app.window);
  auto question = app.x.wait_window("Quillmar", true, 10s);
  ASSERT_TRUE(question);
  press_keys(*question, "alt+n");
  ASSERT_TRUE(wait_until([&] { return !app.x.viewable(*question); }, 10s));
  // Still there, still running, the page still served, nothing cleaned up.
  EXPECT_TRUE(app.x.viewable(app.window));
  auto before = app.pages.polls();
  EXPECT_TRUE(app.pages.wait_poll("localhost", before, 5s));
  EXPECT_TRUE(app.proc.running());
  EXPECT_EQ(app.proc.out(), "");
  // The window still answers the page.
  app.pages.order(resize(450, 800));
  EXPECT_TRUE(app.wait_size(450, 800));

  // Asked again, and this time Yes.
  question = close_until_asked(app.x, app.window);
  ASSERT_TRUE(question);
  press_keys(*question, "alt+y");
  auto status = app.proc.wait_exit(15s);
  ASSERT_TRUE(status) << app.proc.err();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(app.proc.out(), "clean-up ran\n");
}

// The page's confirm() is the application's own dialog, a window of its own
// that wraps the whole text, also over a window the phone's size.
TEST(Window, ThePagesConfirmIsTheApplicationsDialog) {
  auto xs = XServer::start(XServer::Kind::Xvfb, 1920, 1080);
  App app(false);
  app.pages.order(resize(390, 770));
  ASSERT_TRUE(app.wait_size(390, 770));
  const std::string ask =
      R"({"action":"confirm","text":"Make a new connection key?\n\nEvery connected phone will be disconnected, and the )"
      R"(old QR code, home-screen icons and bookmarks will no longer open Quillmar."})";
  for (auto [keys, answer] : {std::pair{"alt+y", "true"}, std::pair{"alt+n", "false"}}) {
    SCOPED_TRACE(keys);
    std::size_t before = answer == std::string("true") ? 0 : 1;
    app.pages.order(ask);
    auto question = app.x.wait_window("Quillmar", true, 10s);
    ASSERT_TRUE(question);
    auto g = app.x.geometry(*question);
    EXPECT_GT(g.height, 100);  // the text laid out in lines, not one clipped line
    press_keys(*question, keys);
    EXPECT_EQ(app.pages.wait_answer(before, 10s), answer);
    ASSERT_TRUE(wait_until([&] { return !app.x.viewable(*question); }, 10s));
  }
}

// ---- the real program

TEST(Quillmar, WindowShowsTheDesktopPageAndClosesCleanly) {
  auto xs = XServer::start(XServer::Kind::Xvfb, 1920, 1080);
  TempHome home;
  int port = free_port();
  Proc p({QM_QUILLMAR_BIN, "--port", std::to_string(port)}, home.env());
  XLook x;
  auto window = x.wait_window("Quillmar", false, 30s);
  ASSERT_TRUE(window) << p.out() << p.err();
  ASSERT_TRUE(p.wait_for_stdout("http://localhost:" + std::to_string(port) + "/ をウィンドウで表示します", 5s))
      << p.out();
  auto g = x.geometry(*window);
  EXPECT_EQ(g.width, 390);
  EXPECT_EQ(g.height, 770);
  x.send_delete(*window);
  auto status = p.wait_exit(20s);
  ASSERT_TRUE(status) << p.out() << p.err();
  EXPECT_EQ(*status, 0) << p.err();
  auto at = p.out().find(CLEAN_UP_LINE);
  ASSERT_NE(at, std::string::npos) << p.out();
  EXPECT_EQ(p.out().find(CLEAN_UP_LINE, at + 1), std::string::npos);  // once
}

// The access key the program wrote into its folder (within 10 s), or "".
std::string written_key(const TempHome& home) {
  std::string key;
  wait_until(
      [&] {
        std::ifstream f(home.root + "/Quillmar/access_key");
        std::getline(f, key);
        return !key.empty();
      },
      10s);
  return key;
}

TEST(Quillmar, ClosingWhileCapturingAsksAndNoKeepsStreaming) {
  auto xs = XServer::start(XServer::Kind::Xvfb, 1280, 800);
  TempHome home;
  int port = free_port();
  Proc p({QM_QUILLMAR_BIN, "--port", std::to_string(port)}, home.env({{"QUILLMAR_LANG", "en"}}));
  XLook x;
  auto window = x.wait_window("Quillmar", false, 30s);
  ASSERT_TRUE(window) << p.out() << p.err();
  const std::string key = written_key(home);
  ASSERT_FALSE(key.empty()) << "no access key written within 10 s";
  auto started =
      http_request(port, "POST", "/api/capture/start", {{"x-quillmar-key", key}, {"content-type", "application/json"}},
                   R"({"display":0,"fps":30})");
  ASSERT_EQ(started.first, 200) << started.second;

  x.send_delete(*window);
  auto question = x.wait_window("Quillmar", true, 10s);
  ASSERT_TRUE(question) << p.out();
  press_keys(*question, "alt+n");
  ASSERT_TRUE(wait_until([&] { return !x.viewable(*question); }, 10s));
  EXPECT_TRUE(x.viewable(*window));
  EXPECT_TRUE(p.running());
  EXPECT_EQ(p.out().find(CLEAN_UP_LINE_EN), std::string::npos);

  // Capture went on: closing again asks again.
  question = close_until_asked(x, *window);
  ASSERT_TRUE(question);
  press_keys(*question, "alt+y");
  auto status = p.wait_exit(20s);
  ASSERT_TRUE(status) << p.out() << p.err();
  EXPECT_EQ(*status, 0) << p.err();
  EXPECT_NE(p.out().find(CLEAN_UP_LINE_EN), std::string::npos) << p.out();
}

// The window's close (confirmed, as a phone watches) and each stop signal in
// window mode give the desktop back as it was: the virtual display and the screen
// grown for it removed, the phone's held press let go, the phone told; exit 0.
TEST(Quillmar, WindowCloseAndEachSignalGiveTheDesktopBack) {
  struct Stop {
    int signal;  // 0: the window's close
    const char* line;
  };
  const Stop stops[] = {{0, CLEAN_UP_LINE_EN},
                        {SIGINT, "Ctrl+C received, cleaning up..."},
                        {SIGTERM, "SIGTERM received, cleaning up..."},
                        {SIGHUP, "SIGHUP received, cleaning up..."}};
  for (const Stop& stop : stops) {
    const bool close = stop.signal == 0;
    SCOPED_TRACE(close ? "window closed" : ::sigabbrev_np(stop.signal));
    auto xs = XServer::start(XServer::Kind::DummyXorg);
    const auto before = testsupport::desktop_state();
    TempHome home;
    int port = free_port();
    Proc p({QM_QUILLMAR_BIN, "--port", std::to_string(port)}, home.env({{"QUILLMAR_LANG", "en"}}));
    XLook x;
    auto window = x.wait_window("Quillmar", false, 30s);
    ASSERT_TRUE(window) << p.out() << p.err();
    const std::string key = written_key(home);
    ASSERT_FALSE(key.empty()) << "no access key written within 10 s";
    testsupport::WsPage phone(port, key);
    phone.register_mobile();
    ASSERT_TRUE(phone.ask_for_picture(1280, 720)) << p.out() << p.err();
    phone.send({{"type", "pointer"}, {"phase", "down"}, {"x", 0.5}, {"y", 0.5}});
    ASSERT_TRUE(wait_until(
        [&] {
          auto now = testsupport::desktop_state();
          return now.monitors != before.monitors && !now.buttons.empty();
        },
        20s))
        << testsupport::desktop_state().describe() << p.err();

    if (close) {
      x.send_delete(*window);
      auto question = x.wait_window("Quillmar", true, 10s);  // a phone watches
      ASSERT_TRUE(question) << p.out();
      press_keys(*question, "alt+y");
    } else {
      p.signal(stop.signal);
    }
    auto status = p.wait_exit(5s);
    ASSERT_TRUE(status) << "still running 5 s later\n" << p.out() << p.err();
    EXPECT_EQ(*status, 0) << p.err();
    EXPECT_EQ(testsupport::desktop_state(), before);
    const auto told = phone.next_of_skipping("stream-stopped", 1s);
    EXPECT_EQ(told.is_object() ? told.value("reason", "") : "", "quit") << told.dump();
    EXPECT_NE(p.out().find(stop.line), std::string::npos) << p.out();
  }
}

TEST(Quillmar, SecondInstanceInWindowModeShowsTheDialog) {
  auto xs = XServer::start(XServer::Kind::Xvfb, 1920, 1080);
  TempHome home;
  Proc first({QM_QUILLMAR_BIN, "--headless", "--port", std::to_string(free_port())}, home.env());
  ASSERT_TRUE(first.wait_for_stdout("is_elevated = ", 10s)) << first.err();
  Proc second({QM_QUILLMAR_BIN, "--port", std::to_string(free_port())}, home.env({{"QUILLMAR_LANG", "en"}}));
  XLook x;
  auto dialog = x.wait_window("Quillmar", true, 15s);
  ASSERT_TRUE(dialog) << second.err();
  EXPECT_TRUE(second.running());  // it waits for the user
  EXPECT_TRUE(x.windows("Quillmar", false).empty());
  press_keys(*dialog, "Return");
  auto status = second.wait_exit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(program_err(second.err()).rfind("Error: Quillmar is already running.", 0), 0u) << second.err();
  EXPECT_TRUE(first.running());
}

// A port in use when the program starts (something listens: the probe
// sees it), or taken when the server binds it (bound but not listening: the
// probe passes, the server thread has ended and the set-up thread may still
// run when the dialog shows). Either way the dialog, then status 1 with the
// error, and no crash on the way out.
TEST(Quillmar, BusyPortInWindowModeShowsTheDialog) {
  for (bool listening : {true, false}) {
    SCOPED_TRACE(listening ? "listening" : "bound only");
    auto xs = XServer::start(XServer::Kind::Xvfb, 1920, 1080);
    TempHome home;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(listening ? INADDR_LOOPBACK : INADDR_ANY);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (listening) {
      ASSERT_EQ(listen(fd, 4), 0);
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    Proc p({QM_QUILLMAR_BIN, "--port", std::to_string(port)}, home.env({{"QUILLMAR_LANG", "en"}}));
    XLook x;
    auto dialog = x.wait_window("Quillmar could not start", true, 15s);
    ASSERT_TRUE(dialog) << p.out() << p.err();
    press_keys(*dialog, "Return");
    auto status = p.wait_exit(10s);
    close(fd);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1) << p.out() << p.err();
    EXPECT_NE(p.err().find("Error: Port " + std::to_string(port) + " could not be used."), std::string::npos)
        << p.err();
  }
}

// A run without a window maps none of the window's libraries: they come with
// the window module, loaded only for a window or a dialog. Nor, on a machine
// without a render node, libavcodec and what it brings (ICU, librsvg, other
// codecs): they come with the hardware encoder's module.
TEST(Quillmar, HeadlessRunMapsNoWindowLibrary) {
  auto xs = XServer::start(XServer::Kind::Xvfb, 1280, 800);
  TempHome home;
  Proc p({QM_QUILLMAR_BIN, "--headless", "--port", std::to_string(free_port())}, home.env());
  ASSERT_TRUE(p.wait_for_stdout("is_elevated = ", 10s)) << p.err();
  std::ifstream maps("/proc/" + std::to_string(p.pid()) + "/maps");
  std::string line;
  int lines = 0;
  while (std::getline(maps, line)) {
    ++lines;
    for (const char* library :
         {"quillmar-window", "libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libflite", "libsoup",
          "quillmar-vaapi", "libavcodec", "libicu", "librsvg"}) {
      EXPECT_EQ(line.find(library), std::string::npos) << line;
    }
  }
  EXPECT_GT(lines, 0);
  EXPECT_TRUE(p.running()) << p.err();
}

// A window module that cannot be loaded (here a broken file found first) is
// the window's absence, told with the module's name and the loader's reason:
// the window program's error, and the real program's logged warning before
// it says that there is no display for the window.
TEST(Window, AModuleThatCannotLoadIsNoWindow) {
  char dir_template[] = "/tmp/qm-window-module-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  std::ofstream(dir + "/quillmar-window.so") << "not a shared object";
  testsupport::Env env{{"LD_LIBRARY_PATH", dir}};

  Proc app({QM_UI_WINDOW_APP, std::to_string(free_port())}, env);
  auto status = app.wait_exit(10s);
  ASSERT_TRUE(status) << app.err();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(app.err().find("Error: cannot open the window: cannot load the window module quillmar-window.so: " + dir +
                           "/quillmar-window.so: "),
            std::string::npos)
      << app.err();

  TempHome home;
  env.merge(home.env({{"QUILLMAR_LANG", "en"}}));
  Proc quillmar({QM_QUILLMAR_BIN, "--port", std::to_string(free_port())}, env);
  status = quillmar.wait_exit(10s);
  ASSERT_TRUE(status) << quillmar.err();
  EXPECT_EQ(*status, 1);
  EXPECT_NE(quillmar.out().find("cannot load the window module quillmar-window.so"), std::string::npos)
      << quillmar.out();
  EXPECT_EQ(program_err(quillmar.err()).rfind("Error: There is no display to open the window on", 0), 0u)
      << quillmar.err();
  std::filesystem::remove_all(dir);
}

}  // namespace
