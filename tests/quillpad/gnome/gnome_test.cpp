// The real quillpad in a headless GNOME session: it opens its own remote
// desktop session, and its pointer moves, wheel steps and keys reach a
// Wayland window as they would reach the user's.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include "quillpad/support/quillpad_process.h"
#include "support/gnome_session.h"
#include "support/process.h"

using namespace std::chrono_literals;
using quillpadtest::Quillpad;
using rt::Json;
using testsupport::GnomeSession;

namespace {

constexpr std::uint32_t WIDTH = 1280;
constexpr std::uint32_t HEIGHT = 720;

struct Point {
  int x = 0;
  int y = 0;
};

// The last "motion X Y" the window reported.
std::optional<Point> last_motion(const std::string& out) {
  static const std::regex motion(R"(motion (-?\d+) (-?\d+)\n)");
  std::optional<Point> last;
  for (std::sregex_iterator it(out.begin(), out.end(), motion), end; it != end; ++it) {
    last = Point{std::stoi((*it)[1]), std::stoi((*it)[2])};
  }
  return last;
}

}  // namespace

TEST(QuillpadGnome, ItsMovesWheelStepsAndKeysReachAWaylandWindow) {
  auto session = GnomeSession::start(WIDTH, HEIGHT);
  auto window = testsupport::gnome_client(0, 0, WIDTH, HEIGHT, "3060c0");
  ASSERT_TRUE(window->wait_for_stdout("ready\n", 20s)) << window->out() << window->err();
  testsupport::TempHome home;
  Quillpad q(home.env());

  // The touch area moves the pointer by what the finger moved. Where it
  // starts is the compositor's choice: the second move is checked against
  // where the first one left it, once the window has said all it will.
  const std::size_t before = window->out().size();
  q.phone("p1", {{"kind", "mouse"}, {"dx", 40}, {"dy", 30}});
  q.barrier();
  for (int i = 0; i < 100 && !last_motion(window->out().substr(before)); ++i) {
    window->collect(50ms);
  }
  for (std::size_t seen = 0; seen != window->out().size();) {
    seen = window->out().size();
    window->collect(300ms);
  }
  const std::optional<Point> from = last_motion(window->out().substr(before));
  ASSERT_TRUE(from) << "no motion reached the window; quillpad: " << q.err() << "; window: " << window->out();
  q.phone("p1", {{"kind", "mouse"}, {"dx", -25}, {"dy", 12.4}});
  q.barrier();
  const std::string moved = "motion " + std::to_string(from->x - 25) + " " + std::to_string(from->y + 12) + "\n";
  EXPECT_TRUE(window->wait_for_stdout(moved, 5s)) << window->out();

  // A dial's steps are wheel steps, one a step.
  q.phone("p1", {{"kind", "dial"}, {"steps", 2}, {"cw", {{"kind", "wheel"}, {"wheel", "down"}}}});
  q.barrier();
  EXPECT_TRUE(window->wait_for_stdout("scroll down\nscroll down\n", 5s)) << window->out();

  // A button's chord: Shift held while the key goes.
  q.button("p1", "b", "down", "tap", "shift+b");
  q.barrier();
  EXPECT_TRUE(window->wait_for_stdout("key B 66\n", 5s)) << window->out() << q.err();
  q.button("p1", "s", "down", "tap", "Enter");
  q.barrier();
  EXPECT_TRUE(window->wait_for_stdout("key Return 13\n", 5s)) << window->out() << q.err();

  q.proc().close_stdin();
  EXPECT_EQ(q.proc().wait_exit(quillpadtest::WAIT), 0) << q.err();
  EXPECT_EQ(q.err(), "");
}

// Killed while a phone holds Shift, quillpad cannot let go of it itself: the
// compositor does once its remote-desktop session's client is gone, so the
// programs after it get no Shift-chords.
TEST(QuillpadGnome, AKeyHeldWhenItIsKilledGoesUp) {
  auto session = GnomeSession::start(WIDTH, HEIGHT);
  auto window = testsupport::gnome_client(0, 0, WIDTH, HEIGHT, "3060c0", true);
  ASSERT_TRUE(window->wait_for_stdout("ready\n", 20s)) << window->out() << window->err();
  testsupport::TempHome home;
  Quillpad q(home.env());
  q.button("p1", "s", "down", "hold", "shift");
  q.barrier();
  ASSERT_TRUE(window->wait_for_stdout("key Shift_L 0\n", 5s)) << window->out() << q.err();
  // Only a release after the press counts: on a loaded machine the window
  // has seen one come before it.
  const std::size_t pressed = window->out().find("key Shift_L 0\n");
  auto released = [&](std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (window->out().find("keyup Shift_L\n", pressed) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }
      window->collect(50ms);
    }
    return true;
  };
  ASSERT_FALSE(released(300ms)) << "held, not tapped\n" << window->out();
  q.proc().signal(SIGKILL);
  EXPECT_TRUE(released(5s)) << window->out();
}
