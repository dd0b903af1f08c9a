// "/stream", the capture API and the virtual-display routes on display servers
// the tests start: pictures of a painted Xvfb read by a raw TCP client, and a
// phone sizing, rotating and releasing the virtual display on the dummy Xorg.

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <thread>
#include <regex>

#include "media/media_fixture.h"
#include "hub/timers.h"
#include "platform/capture.h"
#include "platform/display.h"
#include "media/raw_stream.h"
#include "media/x11/x_windows.h"
#include "support/server_fixture.h"
#include "server/media_routes.h"
#include "support/process.h"
#include "support/xserver.h"

namespace {

using namespace mediatest;
using http::verb;
using testsupport::run_command;
using testsupport::XServer;

struct Rgb {
  int r = 0, g = 0, b = 0;
};

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgb;
  Rgb at(int x, int y) const {
    const unsigned char* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    return {p[0], p[1], p[2]};
  }
};

std::optional<Picture> decode(const std::string& jpeg) {
  tjhandle h = tjInitDecompress();
  if (h == nullptr) {
    return std::nullopt;
  }
  Picture p;
  int subsamp = 0, colorspace = 0;
  auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  std::optional<Picture> out;
  if (tjDecompressHeader3(h, data, jpeg.size(), &p.width, &p.height, &subsamp, &colorspace) == 0) {
    p.rgb.resize(static_cast<std::size_t>(p.width) * p.height * 3);
    if (tjDecompress2(h, data, jpeg.size(), p.rgb.data(), p.width, 0, p.height, TJPF_RGB, 0) == 0) {
      out = std::move(p);
    }
  }
  tjDestroy(h);
  return out;
}

bool near(const Rgb& c, const Rgb& want) {
  return std::abs(c.r - want.r) <= 12 && std::abs(c.g - want.g) <= 12 && std::abs(c.b - want.b) <= 12;
}

void paint(const std::string& colour) {
  int code = -1;
  run_command("xsetroot -solid '" + colour + "'", &code);
  ASSERT_EQ(code, 0) << "xsetroot " << colour;
}

Json fetch_json(std::uint16_t port, verb method, const std::string& target, std::string body = {}) {
  std::vector<std::pair<std::string, std::string>> headers{{"x-quillmar-key", server::auth::current_key()}};
  if (!body.empty()) {
    headers.emplace_back("content-type", "application/json");
  }
  auto res = servertest::fetch(port, method, target, headers, std::move(body));
  EXPECT_EQ(res.result_int(), 200) << target << ": " << res.body();
  return Json::parse(res.body(), nullptr, false);
}

// The picture the stream yields once `want` shows at the centre, within 10 s.
std::optional<Picture> wait_for_colour(RawStream& s, const Rgb& want) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    auto jpeg = s.picture();
    if (!jpeg) {
      return std::nullopt;
    }
    auto p = decode(*jpeg);
    if (p && near(p->at(p->width / 2, p->height / 2), want)) {
      return p;
    }
  }
  return std::nullopt;
}

TEST(MediaX11, StreamCarriesThePaintedScreen) {
  auto x = XServer::start(XServer::Kind::Xvfb, 1280, 720);
  paint("#ff0000");
  Bed bed;
  const auto port = bed.serve();
  ASSERT_TRUE(bed.make_ready());  // Xvfb has no spare output: the primary monitor is mirrored
  EXPECT_EQ(fetch_json(port, verb::post, "/api/capture/start"), Json::parse(R"({"display":0,"ok":true})"));

  RawStream s(port, "/stream?key=" + Bed::current_key());
  EXPECT_EQ(s.head.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(s.head.find("multipart/x-mixed-replace; boundary=frame"), std::string::npos) << s.head;
  EXPECT_NE(s.head.find("chunked"), std::string::npos) << s.head;
  std::string first;
  ASSERT_EQ(s.chunk(first), RawStream::Got::Chunk);
  EXPECT_EQ(first, "--frame\r\nContent-Type: image/jpeg\r\n\r\n");

  auto red = wait_for_colour(s, {255, 0, 0});
  ASSERT_TRUE(red) << "no red picture";
  EXPECT_EQ(red->width, 1280);
  EXPECT_EQ(red->height, 720);
  EXPECT_TRUE(near(red->at(0, 0), {255, 0, 0}));
  EXPECT_TRUE(near(red->at(1279, 719), {255, 0, 0}));

  paint("#0000ff");
  ASSERT_TRUE(wait_for_colour(s, {0, 0, 255})) << "the repaint never showed";

  // Stopped: no more pictures, and the response stays open.
  EXPECT_EQ(fetch_json(port, verb::post, "/api/capture/stop"), Json::parse(R"({"ok":true})"));
  s.timeout(1500ms);
  std::string c;
  RawStream::Got got = RawStream::Got::Chunk;
  // Pictures already on their way (in the socket buffers) may still arrive;
  // then the stream goes quiet.
  for (int i = 0; i < 1000 && got == RawStream::Got::Chunk; ++i) {
    got = s.chunk(c);
  }
  EXPECT_EQ(got, RawStream::Got::TimedOut);

  // Started again: the same response carries on.
  s.timeout(10s);
  paint("#00ff00");
  EXPECT_EQ(fetch_json(port, verb::post, "/api/capture/start"), Json::parse(R"({"display":0,"ok":true})"));
  ASSERT_TRUE(wait_for_colour(s, {0, 255, 0}));

  // A new key ends the body (the last chunk, then the connection closes).
  EXPECT_EQ(fetch_json(port, verb::post, "/api/key/regenerate"), Json::parse(R"({"ok":true})"));
  for (int i = 0; i < 10 && got != RawStream::Got::Last; ++i) {
    got = s.chunk(c);
  }
  EXPECT_EQ(got, RawStream::Got::Last);
  EXPECT_TRUE(s.at_eof());
}

struct Listed {
  std::string name;
  int w = 0, h = 0, x = 0;
};

std::vector<Listed> xrandr_monitors() {
  std::vector<Listed> out;
  std::string text = run_command("xrandr --listmonitors");
  std::regex line(R"(\d+: \+?\*?(\S+) (\d+)/\d+x(\d+)/\d+\+(\d+)\+\d+)");  // no "+": no output
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    out.push_back({(*it)[1], std::stoi((*it)[2]), std::stoi((*it)[3]), std::stoi((*it)[4])});
  }
  return out;
}

// Registers as a phone and reports its screen.
void join_as_phone(Phone& phone, const Json& width, const Json& height, const Json& refresh_hz) {
  phone.send(Json{{"type", "register-mobile"}});
  phone.next_of("your-id");
  phone.send(Json{{"refreshHz", refresh_hz}, {"screenH", height}, {"screenW", width}, {"type", "device-info"}});
}

TEST(MediaX11, PhoneSizesRotatesAndReleasesTheVirtualDisplay) {
  auto x = XServer::start(XServer::Kind::DummyXorg);
  Bed bed;
  const auto port = bed.serve();
  ASSERT_TRUE(bed.make_ready());
  Phone phone(port);
  join_as_phone(phone, 2400, 1080, 60);
  EXPECT_EQ(phone.next_of("stream-ready"),
            Json::parse(R"({"rotated":false,"type":"stream-ready","url":"/stream","webrtc":false})"));

  auto displays = fetch_json(port, verb::get, "/api/displays");
  ASSERT_EQ(displays.size(), 2u) << displays.dump();
  EXPECT_EQ(displays[1]["isVirtual"], true);
  EXPECT_EQ(displays[1]["isIddDriver"], true);
  EXPECT_EQ(displays[0]["isVirtual"], false);
  EXPECT_EQ(displays[1]["width"], 2400);
  EXPECT_EQ(displays[1]["height"], 1080);
  EXPECT_EQ(displays[1]["x"], displays[0]["width"]);  // to the right
  auto listed = xrandr_monitors();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].w, 2400);
  EXPECT_EQ(listed[1].h, 1080);

  // Capture follows it: the stream's pictures are the virtual display's.
  EXPECT_EQ(bed.capture.display(), std::optional<std::size_t>(1));
  EXPECT_EQ(bed.state().capture_display, std::optional<std::size_t>(1));
  {
    RawStream s(port, "/stream?key=" + Bed::current_key());
    std::string first;
    ASSERT_EQ(s.chunk(first), RawStream::Got::Chunk);
    auto jpeg = s.picture();
    ASSERT_TRUE(jpeg);
    auto p = decode(*jpeg);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->width, 2400);
    EXPECT_EQ(p->height, 1080);
  }

  EXPECT_EQ(fetch_json(port, verb::post, "/api/vd/rotate"),
            Json::parse(R"({"height":2400,"ok":true,"rotated":true,"width":1080})"));
  EXPECT_EQ(phone.next_of("stream-ready")["rotated"], true);
  displays = fetch_json(port, verb::get, "/api/displays");
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[1]["width"], 1080);
  EXPECT_EQ(displays[1]["height"], 2400);
  EXPECT_EQ(displays[1]["isVirtual"], true);
  listed = xrandr_monitors();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].w, 1080);
  EXPECT_EQ(listed[1].h, 2400);

  EXPECT_EQ(fetch_json(port, verb::post, "/api/vd/destroy"), Json::parse(R"({"ok":true})"));
  EXPECT_EQ(xrandr_monitors().size(), 1u);
  EXPECT_EQ(fetch_json(port, verb::get, "/api/displays").size(), 1u);
  EXPECT_EQ(fetch_json(port, verb::get, "/api/vd/status")["created"], false);
  EXPECT_FALSE(bed.capture.is_running());
}

TEST(MediaX11, OutsideSizesNeverEndTheProcess) {
  auto x = XServer::start(XServer::Kind::DummyXorg);
  Bed bed;
  const auto port = bed.serve();
  ASSERT_TRUE(bed.make_ready());

  EXPECT_EQ(fetch_json(port, verb::post, "/api/vd/destroy"), Json::parse(R"({"ok":true})"));
  auto created = fetch_json(port, verb::post, "/api/vd/create", R"({"width":100000})");
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  auto resized = fetch_json(port, verb::post, "/api/vd/resize", R"({"width":100000,"height":2147483647,"fps":-5})");
  ASSERT_TRUE(resized.contains("ok")) << resized.dump();

  Phone phone(port);
  join_as_phone(phone, 1e12, 1e12, 1e300);
  std::optional<Json> answer;
  while ((answer = phone.next(30s)) && answer->value("type", "") == "panel-view") {
  }
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->value("type", "") == "stream-ready" || answer->value("type", "") == "vd-error") << answer->dump();

  // Still serving, and the display server still has its first monitor.
  auto status = fetch_json(port, verb::get, "/api/vd/status");
  EXPECT_TRUE(status.contains("created"));
  EXPECT_GE(xrandr_monitors().size(), 1u);
}

TEST(MediaX11, PhonesFollowTheRealCursor) {
  auto x = XServer::start(XServer::Kind::DummyXorg);
  Bed bed;
  const auto port = bed.serve();
  ASSERT_TRUE(bed.make_ready());
  hub::spawn_timers(bed.hub);
  Phone phone(port);
  join_as_phone(phone, 2400, 1080, 60);
  ASSERT_FALSE(phone.next_of("stream-ready").is_null());
  auto displays = fetch_json(port, verb::get, "/api/displays");
  ASSERT_EQ(displays.size(), 2u);
  const int vx = displays[1]["x"].get<int>();

  run_command("xdotool mousemove " + std::to_string(vx + 1200) + " 540");
  // The shape comes first, with the picture XFixes gives, then the position.
  auto shape = phone.next_of("cursor-shape");
  EXPECT_EQ(shape["vdW"], 2400);
  EXPECT_EQ(shape["vdH"], 1080);
  ASSERT_TRUE(shape["png"].is_string()) << shape.dump();
  EXPECT_EQ(shape["png"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
  EXPECT_GT(shape["w"].get<int>(), 0);
  Json at = phone.next_of("cursor");
  while (at.value("visible", false) && at["x"] != 0.5) {
    at = phone.next_of("cursor");  // the pointer may have passed through on its way
  }
  EXPECT_EQ(at, Json::parse(R"({"type":"cursor","visible":true,"x":0.5,"y":0.5})"));

  // Onto the first monitor: hidden, once.
  run_command("xdotool mousemove 10 10");
  EXPECT_EQ(phone.next_of("cursor"), Json::parse(R"({"type":"cursor","visible":false})"));
  run_command("xdotool mousemove 20 20");
  EXPECT_TRUE(phone.next_of("cursor", 500ms).is_null());
}

std::string screen_size() {
  std::smatch m;
  std::string text = run_command("xrandr");
  return std::regex_search(text, m, std::regex(R"(current (\d+) x (\d+))")) ? m[1].str() + "x" + m[2].str() : "";
}

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 10s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (ok()) {
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  return ok();
}

// A GPU with no spare output: Xvfb whose framebuffer may grow to 5120x2880,
// its one output (a laptop's panel) at 1920x1080, with openbox. The screen
// grows by a monitor of ours sized to the phone, which the window manager
// maximises into and capture reads; a release leaves the screen as it was.
TEST(MediaX11, PhoneGetsAGrownScreenWhereNoOutputIsSpare) {
  auto x = XServer::start(XServer::Kind::Xvfb, 5120, 2880);
  ASSERT_EQ(testsupport::use_panel_mode(1920, 1080), 0);
  ASSERT_EQ(screen_size(), "1920x1080");
  paint("#ff0000");
  testsupport::TempHome wm_dir;
  auto wm = testsupport::start_openbox(wm_dir.root);
  Bed bed;
  const auto port = bed.serve();
  ASSERT_TRUE(bed.make_ready());
  Phone phone(port);
  join_as_phone(phone, 2400, 1080, 60);
  EXPECT_EQ(phone.next_of("stream-ready")["url"], "/stream");

  auto status = fetch_json(port, verb::get, "/api/vd/status");
  EXPECT_EQ(status["created"], true);
  EXPECT_EQ(status["method"], "grown-screen");
  EXPECT_EQ(status["width"], 2400);
  EXPECT_EQ(status["height"], 1080);
  auto displays = fetch_json(port, verb::get, "/api/displays");
  ASSERT_EQ(displays.size(), 2u) << displays.dump();
  Json virt;
  for (const auto& d : displays) {
    if (d["isVirtual"] == true) {
      virt = d;
    }
  }
  EXPECT_EQ(virt["x"], 1920) << displays.dump();
  EXPECT_EQ(virt["width"], 2400);
  EXPECT_EQ(virt["height"], 1080);
  bool listed = false;
  for (const auto& m : xrandr_monitors()) {
    listed = listed || (m.name == "QUILLMAR-VD" && m.x == 1920 && m.w == 2400 && m.h == 1080);
  }
  EXPECT_TRUE(listed) << run_command("xrandr --listmonitors");
  EXPECT_EQ(screen_size(), "4320x1080");

  GreenWindow win;
  ASSERT_TRUE(eventually([&] { return win.managed(); }));
  win.move_to(1920 + 300, 200);
  ASSERT_TRUE(eventually([&] { return win.frame().x > 1920; }));
  win.maximise();
  EXPECT_TRUE(eventually([&] { return win.frame() == Rect{1920, 0, 2400, 1080}; }))
      << win.frame().x << "," << win.frame().y << " " << win.frame().w << "x" << win.frame().h;

  // The phone's picture is that monitor, filled by the window to its edges.
  {
    RawStream s(port, "/stream?key=" + Bed::current_key());
    std::string first;
    ASSERT_EQ(s.chunk(first), RawStream::Got::Chunk);
    auto p = wait_for_colour(s, {0, 255, 0});
    ASSERT_TRUE(p) << "the window never showed";
    EXPECT_EQ(p->width, 2400);
    EXPECT_EQ(p->height, 1080);
    EXPECT_TRUE(near(p->at(8, 1071), {0, 255, 0}));
    EXPECT_TRUE(near(p->at(2391, 1071), {0, 255, 0}));
  }

  EXPECT_EQ(fetch_json(port, verb::post, "/api/vd/rotate"),
            Json::parse(R"({"height":2400,"ok":true,"rotated":true,"width":1080})"));
  EXPECT_EQ(phone.next_of("stream-ready")["rotated"], true);
  EXPECT_EQ(screen_size(), "3000x2400");
  EXPECT_TRUE(eventually([&] { return win.frame() == Rect{1920, 0, 1080, 2400}; }))
      << win.frame().x << "," << win.frame().y << " " << win.frame().w << "x" << win.frame().h;

  EXPECT_EQ(fetch_json(port, verb::post, "/api/vd/destroy"), Json::parse(R"({"ok":true})"));
  EXPECT_EQ(xrandr_monitors().size(), 1u);
  EXPECT_EQ(screen_size(), "1920x1080");
  EXPECT_EQ(fetch_json(port, verb::get, "/api/vd/status")["created"], false);
}

TEST(MediaX11, PhonesSeeTheCursorChangeShape) {
  auto x = XServer::start(XServer::Kind::Xvfb, 1280, 720);
  TextWindowCursors cursors(640, 0, 640, 720);
  run_command("xdotool mousemove 100 100");  // over the desktop: the arrow comes first
  Bed bed;
  const auto port = bed.serve();
  ASSERT_TRUE(bed.make_ready());
  hub::spawn_timers(bed.hub);
  Phone phone(port);
  join_as_phone(phone, 1280, 720, 60);
  ASSERT_FALSE(phone.next_of("stream-ready").is_null());

  const Json arrow = phone.next_of("cursor-shape");
  ASSERT_TRUE(arrow["png"].is_string()) << arrow.dump();
  run_command("xdotool mousemove 900 300");
  const Json ibeam = phone.next_of("cursor-shape");
  ASSERT_TRUE(ibeam["png"].is_string()) << ibeam.dump();
  EXPECT_NE(ibeam["png"], arrow["png"]);
  EXPECT_EQ(ibeam["vdW"], 1280);

  // Back over the desktop: the arrow again; then, while it stays, nothing.
  run_command("xdotool mousemove 120 100");
  EXPECT_EQ(phone.next_of("cursor-shape")["png"], arrow["png"]);
  run_command("xdotool mousemove 140 100");
  EXPECT_TRUE(phone.next_of("cursor-shape", 700ms).is_null());
}

// Capture, monitor lists and the cursor open and close their own X
// connections on several threads at once; libXext's shared records must
// survive that (they did not: memory was corrupted within a few hundred).
TEST(MediaX11, DisplayConnectionsOnManyThreads) {
  auto x = XServer::start(XServer::Kind::Xvfb, 640, 480);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        if (t % 2 == 0) {
          if (!platform::monitors()) {
            ++failures;
          }
        } else {
          platform::ScreenGrabber grabber;
          auto list = platform::monitors();
          if (!list || list->empty() || !grabber.grab(list->front().id)) {
            ++failures;
          }
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(failures.load(), 0);
}

// Without a spare output (Xvfb), or when asked to mirror, a phone gets the
// primary monitor itself, scaled down to fit its screen.
TEST(MediaX11, PhoneGetsTheMirroredPrimaryWithoutAVirtualDisplay) {
  struct Case {
    XServer::Kind kind;
    const char* mode;   // QUILLMAR_MAC_DISPLAY, or none
    const char* ready;  // what the phone is told: a mirror it did not ask for says why
  } cases[] = {
      {XServer::Kind::Xvfb, nullptr,
       R"({"mirror":"no-virtual","rotated":false,"type":"stream-ready","url":"/stream","webrtc":false})"},
      {XServer::Kind::DummyXorg, "mirror", R"({"rotated":false,"type":"stream-ready","url":"/stream","webrtc":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode != nullptr ? c.mode : "xvfb");
    auto x = XServer::start(c.kind, 1920, 1080);
    if (c.mode != nullptr) {
      setenv("QUILLMAR_MAC_DISPLAY", c.mode, 1);
    }
    {
      Bed bed;
      const auto port = bed.serve();
      ASSERT_TRUE(bed.make_ready());
      const auto monitors = xrandr_monitors();
      ASSERT_EQ(monitors.size(), 1u);
      paint("#0000ff");

      Phone phone(port);
      join_as_phone(phone, 390, 844, 60);
      EXPECT_EQ(phone.next_of("stream-ready"), Json::parse(c.ready));

      auto status = fetch_json(port, verb::get, "/api/vd/status");
      EXPECT_EQ(status["method"], "mirror") << status.dump();
      EXPECT_EQ(status["width"], monitors[0].w);
      EXPECT_EQ(status["height"], monitors[0].h);
      auto displays = fetch_json(port, verb::get, "/api/displays");
      ASSERT_EQ(displays.size(), 1u) << displays.dump();
      EXPECT_EQ(displays[0]["isVirtual"], true);  // the mirrored monitor stands for the virtual one
      EXPECT_EQ(xrandr_monitors().size(), 1u);    // nothing added
      EXPECT_EQ(bed.capture.display(), std::optional<std::size_t>(0));

      // The monitor's picture, fitted into the phone's 844x390 landscape box.
      RawStream s(port, "/stream?key=" + Bed::current_key());
      std::string first;
      ASSERT_EQ(s.chunk(first), RawStream::Got::Chunk);
      auto p = wait_for_colour(s, Rgb{0, 0, 255});
      ASSERT_TRUE(p);
      const double scale = std::min(844.0 / monitors[0].w, 390.0 / monitors[0].h);
      EXPECT_EQ(p->width, static_cast<int>(std::lround(monitors[0].w * scale)));
      EXPECT_EQ(p->height, static_cast<int>(std::lround(monitors[0].h * scale)));
    }
    unsetenv("QUILLMAR_MAC_DISPLAY");
  }
}

}  // namespace
