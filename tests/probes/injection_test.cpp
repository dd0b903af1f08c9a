// Two phones stroke at once while another client holds the display server:
// their messages are still taken (no X call waits on an io thread), and once
// the server answers again it sees every sample whole, in each phone's order,
// with one shared left button.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/program.h"
#include "support/xserver.h"

// Last: Xlib's macros would rename parts of the headers above.
#include <X11/Xlib.h>

using namespace std::chrono_literals;
using testsupport::Program;
using testsupport::WsPage;

namespace {

struct XEv {
  char kind;  // 'M'otion, 'P'ress, 'R'elease
  int x;
  int y;
  bool operator==(const XEv&) const = default;
};

std::ostream& operator<<(std::ostream& os, const XEv& e) { return os << e.kind << "(" << e.x << "," << e.y << ")"; }

enum class Phase { Down, Move, Up };

struct Sample {
  Phase phase;
  int x;  // the pixel it lands on
  int y;
};

// One stroke of five samples on pixels of its own.
std::vector<Sample> stroke(int x0, int y) {
  return {{Phase::Down, x0, y}, {Phase::Move, x0 + 20, y}, {Phase::Move, x0 + 40, y}, {Phase::Move, x0 + 60, y},
          {Phase::Up, x0 + 80, y}};
}

std::string pointer_message(const Sample& s) {
  static const char* names[] = {"down", "move", "up"};
  // The centre of the pixel, as a fraction of the 1920 x 1080 display.
  return fmt::format(R"({{"type":"pointer","phase":"{}","x":{},"y":{}}})", names[static_cast<int>(s.phase)],
                     (s.x + 0.5) / 1920.0, (s.y + 0.5) / 1080.0);
}

// What the server reports for samples injected one at a time in `order`: a
// motion to each, then a press or release where that changes the one button.
std::vector<XEv> events_of(const std::vector<const Sample*>& order) {
  std::vector<XEv> out;
  bool pressed = false;
  for (const Sample* s : order) {
    out.push_back({'M', s->x, s->y});
    if (s->phase == Phase::Down && !pressed) {
      out.push_back({'P', s->x, s->y});
      pressed = true;
    } else if (s->phase == Phase::Up && pressed) {
      out.push_back({'R', s->x, s->y});
      pressed = false;
    }
  }
  return out;
}

struct XDisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

}  // namespace

TEST(InjectionProbe, TwoPhonesStrokingWhileTheDisplayServerIsHeldAreInjectedWholeAndInOrder) {
  auto x = testsupport::XServer::start(testsupport::XServer::Kind::Xvfb, 1920, 1080);
  Program program(Program::Options{.env = {{"DISPLAY", x.display()}}});
  auto started = testsupport::http(program.port(), "POST", "/api/capture/start", program.key(), R"({"display":0})");
  ASSERT_EQ(started.status, 200) << program.log();

  std::unique_ptr<Display, XDisplayCloser> rec(XOpenDisplay(x.display().c_str()));
  ASSERT_TRUE(rec);
  XSelectInput(rec.get(), DefaultRootWindow(rec.get()), PointerMotionMask | ButtonPressMask | ButtonReleaseMask);
  XSync(rec.get(), False);

  WsPage a(program.port(), program.key());
  WsPage b(program.port(), program.key());
  a.register_mobile();
  b.register_mobile();
  const std::array<std::vector<Sample>, 2> strokes = {stroke(100, 100), stroke(1000, 800)};

  // Nothing reaches the display server while this client holds it.
  XGrabServer(rec.get());
  XSync(rec.get(), False);
  for (std::size_t i = 0; i < strokes[0].size(); ++i) {
    a.send_text(pointer_message(strokes[0][i]));
    b.send_text(pointer_message(strokes[1][i]));
  }
  EXPECT_TRUE(a.ping_answered(5s)) << "phone A's session waits for the display server";
  EXPECT_TRUE(b.ping_answered(5s)) << "phone B's session waits for the display server";
  XUngrabServer(rec.get());
  XFlush(rec.get());

  std::vector<XEv> got;
  std::vector<const Sample*> order;  // the samples, in the order their motions came
  bool complete = false;
  std::optional<std::pair<int, int>> last_motion;
  auto end = std::chrono::steady_clock::now() + 10s;
  while (!complete && std::chrono::steady_clock::now() < end) {
    pollfd p{ConnectionNumber(rec.get()), POLLIN, 0};
    ::poll(&p, 1, 100);
    while (XPending(rec.get()) > 0) {
      XEvent e;
      XNextEvent(rec.get(), &e);
      if (e.type == MotionNotify) {
        // The server may report the first motion after a grab ends twice;
        // a report that does not move the pointer is no sample of ours.
        if (last_motion == std::pair{e.xmotion.x_root, e.xmotion.y_root}) {
          continue;
        }
        last_motion = {e.xmotion.x_root, e.xmotion.y_root};
        got.push_back({'M', e.xmotion.x_root, e.xmotion.y_root});
        for (const auto& s : strokes) {
          for (const auto& sample : s) {
            if (sample.x == e.xmotion.x_root && sample.y == e.xmotion.y_root) {
              order.push_back(&sample);
            }
          }
        }
      } else if (e.type == ButtonPress || e.type == ButtonRelease) {
        got.push_back({e.type == ButtonPress ? 'P' : 'R', e.xbutton.x_root, e.xbutton.y_root});
      }
    }
    complete = order.size() == 10 && got.size() >= events_of(order).size();
  }
  ASSERT_EQ(order.size(), 10u) << testing::PrintToString(got) << "\n" << program.log();
  // Each phone's samples in the order it sent them...
  for (const auto& s : strokes) {
    std::vector<const Sample*> mine;
    for (const Sample* o : order) {
      if (o >= s.data() && o < s.data() + s.size()) {
        mine.push_back(o);
      }
    }
    ASSERT_EQ(mine.size(), s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
      EXPECT_EQ(mine[i], &s[i]) << testing::PrintToString(got);
    }
  }
  // ...and every sample's button event right after its own motion.
  EXPECT_EQ(got, events_of(order));
  // Both strokes ended: the button is up.
  Window root_ret = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(rec.get(), DefaultRootWindow(rec.get()), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ(mask & Button1Mask, 0u);
}
