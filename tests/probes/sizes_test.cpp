// Sizes and frame rates from outside (a phone's report, API bodies, the
// command line) against the real program on the dummy Xorg, whose virtual
// display takes what it is given: what is stored and reported is at least a
// pixel and 1-240 frames a second; a display that is not there is refused,
// and one that goes away is reported once, not at every capture tick.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "rt/json.h"
#include "support/program.h"
#include "support/xserver.h"

using namespace std::chrono_literals;
using testsupport::Program;

namespace {

// Lines of the log that report the capture's display as gone.
std::size_t gone_lines(const std::string& log) {
  static const std::regex line(R"(WARN quillmar::capture: capture\(.*がありません)");
  return static_cast<std::size_t>(std::distance(std::sregex_iterator(log.begin(), log.end(), line), std::sregex_iterator()));
}

// Polls `pred` (a few times a second) until it holds or `limit` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// An MJPEG viewer that never reads: while it is connected the capture has
// somebody to grab for.
struct Viewer {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  Viewer(int port, const std::string& key) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string req = "GET /stream?key=" + key + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }
  ~Viewer() { ::close(fd); }
};

// The real program on a dummy Xorg of its own, set up and ready.
struct Bed {
  testsupport::XServer x = testsupport::XServer::start(testsupport::XServer::Kind::DummyXorg);
  Program program;
  explicit Bed(std::vector<std::string> args = {})
      : program(Program::Options{.args = std::move(args), .env = {{"DISPLAY", x.display()}}}) {}
  testsupport::HttpReply get(const std::string& path) {
    return testsupport::http(program.port(), "GET", path, program.key());
  }
  rt::Json post(const std::string& path, const std::string& body) {
    return testsupport::http(program.port(), "POST", path, program.key(), body).json();
  }
  bool ready() {
    return eventually([&] { return get("/api/setup").json().value("state", "") == "ready"; }, 30s);
  }
};

}  // namespace

TEST(SizeProbe, SizesOfZeroOrBelowAreStoredAndReportedAsAtLeastOnePixel) {
  Bed bed;
  ASSERT_TRUE(bed.ready()) << bed.get("/api/setup").body << bed.program.log();

  // A phone reporting a screen of -1 x -1.
  testsupport::WsPage phone(bed.program.port(), bed.program.key());
  phone.register_mobile();
  phone.send_text(R"({"type":"device-info","screenW":-1,"screenH":-1,"refreshHz":60})");
  ASSERT_TRUE(phone.read_until_type("stream-ready", 30s)) << bed.program.log();
  auto st = bed.get("/api/state").json();
  EXPECT_EQ(st["vdW"], 1) << st;
  EXPECT_EQ(st["vdH"], 1) << st;

  // The virtual display API: 0 x 0 at 0 fps.
  auto r = bed.post("/api/vd/resize", R"({"width":0,"height":0,"fps":0})");
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["width"], 1) << r;
  EXPECT_EQ(r["height"], 1) << r;
  EXPECT_EQ(r["fps"], 1) << r;
  EXPECT_EQ(bed.get("/api/vd/status").json()["width"], 1);
}

TEST(SizeProbe, RatesAreKeptTo240AndOnlyDisplaysThatExistAreCaptured) {
  Bed bed({"--vd-fps", "100000"});
  ASSERT_TRUE(bed.ready()) << bed.get("/api/setup").body << bed.program.log();
  EXPECT_EQ(bed.get("/api/state").json()["fps"], 240);  // --vd-fps 100000

  testsupport::WsPage phone(bed.program.port(), bed.program.key());
  phone.register_mobile();
  phone.send_text(R"({"type":"device-info","screenW":800,"screenH":600,"refreshHz":1e9})");
  ASSERT_TRUE(phone.read_until_type("stream-ready", 30s)) << bed.program.log();
  EXPECT_EQ(bed.get("/api/state").json()["mobileHz"], 240.0);
  auto r = bed.post("/api/vd/resize", R"({"width":640,"height":480,"fps":100000})");
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["fps"], 240) << r;

  // A display the monitor list does not have is refused; the phase stays.
  EXPECT_EQ(bed.post("/api/capture/stop", "{}")["ok"], true);
  r = bed.post("/api/capture/start", R"({"display":7})");
  EXPECT_EQ(r, rt::Json::parse(R"({"error":"no monitor at index 7","ok":false})")) << r;
  EXPECT_EQ(bed.get("/api/state").json()["phase"], "idle");

  // Capture of the virtual display, which then goes away under it while a
  // viewer watches: one warning, though the grab fails at every tick.
  Viewer viewer(bed.program.port(), bed.program.key());
  auto displays = bed.get("/api/displays").json();
  ASSERT_EQ(displays.size(), 2u) << displays;
  r = bed.post("/api/capture/start", R"({"display":1})");
  ASSERT_EQ(r["ok"], true) << r;
  const std::string monitors = testsupport::run_command("xrandr --listmonitors");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(monitors, m, std::regex(R"(1: \+(DUMMY\d+))"))) << monitors;
  testsupport::run_command("xrandr --output " + m[1].str() + " --off");
  ASSERT_TRUE(eventually([&] { return gone_lines(bed.program.log()) >= 1; }, 10s)) << bed.program.log();
  std::this_thread::sleep_for(1s);  // some 60 ticks that each fail
  EXPECT_EQ(gone_lines(bed.program.log()), 1u) << bed.program.log();
}
