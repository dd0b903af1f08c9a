// The uinput tablet as any tablet reader sees it: through evdev, where this
// machine has /dev/uinput.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "platform/input.h"
#include "platform/linux/uinput_tablet.h"

namespace {

using namespace std::chrono_literals;

// The event node of the device named `name`, once udev has made it.
std::optional<std::string> event_node(const std::string& name) {
  for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/input", ec)) {
      if (!e.path().filename().string().starts_with("event")) {
        continue;
      }
      int fd = open(e.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      char got[256] = {};
      const bool same = fd >= 0 && ioctl(fd, EVIOCGNAME(sizeof got - 1), got) >= 0 && name == got;
      if (fd >= 0) {
        close(fd);
      }
      if (same) {
        return e.path().string();
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

TEST(UinputTablet, ReadThroughEvdevItCarriesPressureAndTilt) {
  if (access("/dev/uinput", W_OK) != 0) {
    GTEST_SKIP() << "this machine has no writable /dev/uinput (no uinput module, or no access to it)";
  }
  // The pen touching down at the screen's centre, half pressed, leaning right
  // by 45 degrees and towards the user by 30; written with no check that a
  // desktop took the device, as a reader of tablets sees it.
  platform::TabletPoint p{platform::MouseEventType::LeftDown, 960, 540, 0.5, 0.5, -1.0 / 3};
  auto enter = platform::write_pen_events(platform::pen::events(platform::pen::Step::Enter, p, 1920, 1080), {});
  ASSERT_TRUE(enter.ok()) << enter.error().chain();
  auto node = event_node(platform::PEN_DEVICE_NAME);
  ASSERT_TRUE(node) << "udev made no event node for the tablet";
  int in = open(node->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_TRUE(platform::write_pen_events(platform::pen::events(platform::pen::Step::Down, p, 1920, 1080), {}).ok());

  std::map<std::pair<int, int>, int> last;  // (type, code) -> value
  for (auto until = std::chrono::steady_clock::now() + 2s;
       std::chrono::steady_clock::now() < until && !last.contains(std::pair{int(EV_ABS), int(ABS_TILT_Y)});) {
    pollfd pf{in, POLLIN, 0};
    if (poll(&pf, 1, 100) != 1) {
      continue;
    }
    input_event ev{};
    while (read(in, &ev, sizeof ev) == sizeof ev) {
      last[{ev.type, ev.code}] = ev.value;
    }
  }
  close(in);
  auto value = [&](int type, int code) { return last[{type, code}]; };
  EXPECT_EQ(value(EV_KEY, BTN_TOOL_PEN), 1);
  EXPECT_EQ(value(EV_KEY, BTN_TOUCH), 1);
  EXPECT_NEAR(value(EV_ABS, ABS_PRESSURE), platform::pen::PRESSURE_MAX / 2, 1);
  EXPECT_EQ(value(EV_ABS, ABS_TILT_X), 45);
  EXPECT_EQ(value(EV_ABS, ABS_TILT_Y), -30);
  EXPECT_NEAR(value(EV_ABS, ABS_X), platform::pen::ABS_XY_MAX / 2, 20);
}

}  // namespace
