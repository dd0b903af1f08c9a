// Sizes from outside (a phone's report, API bodies) against the real program
// on the dummy Xorg, whose virtual display takes what it is given: what is
// stored and reported is at least a pixel and a frame a second.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "rt/json.h"
#include "support/program.h"
#include "support/xserver.h"

using namespace std::chrono_literals;
using testsupport::Program;

namespace {

rt::Json json_of(const testsupport::HttpReply& r) { return rt::Json::parse(r.body, nullptr, false); }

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
    return json_of(testsupport::http(program.port(), "POST", path, program.key(), body));
  }
  bool ready() {
    return eventually([&] { return json_of(get("/api/setup")).value("state", "") == "ready"; }, 30s);
  }
};

}  // namespace

TEST(SizeProbe, SizesOfZeroOrBelowAreStoredAndReportedAsAtLeastOnePixel) {
  Bed bed;
  ASSERT_TRUE(bed.ready()) << bed.get("/api/setup").body << bed.program.log();

  // A phone reporting a screen of -1 x -1.
  testsupport::WsPage phone(bed.program.port(), bed.program.key());
  phone.register_mobile();
  phone.send(R"({"type":"device-info","screenW":-1,"screenH":-1,"refreshHz":60})");
  ASSERT_TRUE(phone.read_until_type("stream-ready", 30s)) << bed.program.log();
  auto st = json_of(bed.get("/api/state"));
  EXPECT_EQ(st["vdW"], 1) << st;
  EXPECT_EQ(st["vdH"], 1) << st;

  // The virtual display API: 0 x 0 at 0 fps.
  auto r = bed.post("/api/vd/resize", R"({"width":0,"height":0,"fps":0})");
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(r["width"], 1) << r;
  EXPECT_EQ(r["height"], 1) << r;
  EXPECT_EQ(r["fps"], 1) << r;
  EXPECT_EQ(json_of(bed.get("/api/vd/status"))["width"], 1);
}
