// The pen as a uinput tablet, for both desktop backends: made once, on the
// first stroke, with absolute axes over the whole desktop.
#include "platform/linux/uinput_tablet.h"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace platform {

namespace {

constexpr const char* UINPUT_PATH = "/dev/uinput";
constexpr std::uint16_t VENDOR_ID = 0x5157;
constexpr std::uint16_t PRODUCT_ID = 0x4A52;

// How long the X server may take to pick a new device up (udev, then hotplug).
constexpr auto HOTPLUG_WAIT = std::chrono::seconds(2);

class PenDevice {
 public:
  ~PenDevice() {
    if (fd_ >= 0) {
      ioctl(fd_, UI_DEV_DESTROY);
      close(fd_);
    }
  }

  // The device, made on first use; a failure is remembered (the machine has
  // no writable uinput, and asking again on every stroke would not change it).
  rt::Result<int> get(const TabletPickup& picked_up) {
    if (fd_ >= 0) {
      return fd_;
    }
    if (error_) {
      return *error_;
    }
    auto fd = create(picked_up);
    if (!fd) {
      error_ = fd.error();
      return std::move(fd).error();
    }
    fd_ = *fd;
    return fd_;
  }

  std::mutex mu;

 private:
  static rt::Result<int> create(const TabletPickup& picked_up) {
    int fd = open(UINPUT_PATH, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      return rt::os_error(UINPUT_PATH, errno);
    }
    auto fail = [fd](const char* what) {
      int e = errno;
      close(fd);
      return rt::os_error(what, e);
    };
    for (int ev : {EV_SYN, EV_KEY, EV_ABS}) {
      if (ioctl(fd, UI_SET_EVBIT, ev) < 0) {
        return fail("UI_SET_EVBIT");
      }
    }
    for (int key : {BTN_TOOL_PEN, BTN_TOUCH, BTN_STYLUS}) {
      if (ioctl(fd, UI_SET_KEYBIT, key) < 0) {
        return fail("UI_SET_KEYBIT");
      }
    }
    // A screen tablet: its surface is the whole desktop.
    if (ioctl(fd, UI_SET_PROPBIT, INPUT_PROP_DIRECT) < 0) {
      return fail("UI_SET_PROPBIT");
    }
    struct Axis {
      int code;
      std::int32_t min, max, resolution;
    };
    const Axis axes[] = {
        {ABS_X, 0, pen::ABS_XY_MAX, 100},  // units per mm; the stacks want one
        {ABS_Y, 0, pen::ABS_XY_MAX, 100},
        {ABS_PRESSURE, 0, pen::PRESSURE_MAX, 0},
        {ABS_TILT_X, -pen::TILT_MAX, pen::TILT_MAX, 57},  // units per radian: degrees
        {ABS_TILT_Y, -pen::TILT_MAX, pen::TILT_MAX, 57},
    };
    for (const auto& a : axes) {
      if (ioctl(fd, UI_SET_ABSBIT, a.code) < 0) {
        return fail("UI_SET_ABSBIT");
      }
      uinput_abs_setup abs{};
      abs.code = static_cast<std::uint16_t>(a.code);
      abs.absinfo.minimum = a.min;
      abs.absinfo.maximum = a.max;
      abs.absinfo.resolution = a.resolution;
      if (ioctl(fd, UI_ABS_SETUP, &abs) < 0) {
        return fail("UI_ABS_SETUP");
      }
    }
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = VENDOR_ID;
    setup.id.product = PRODUCT_ID;
    setup.id.version = 1;
    std::strncpy(setup.name, PEN_DEVICE_NAME, UINPUT_MAX_NAME_SIZE - 1);
    if (ioctl(fd, UI_DEV_SETUP, &setup) < 0) {
      return fail("UI_DEV_SETUP");
    }
    if (ioctl(fd, UI_DEV_CREATE) < 0) {
      return fail("UI_DEV_CREATE");
    }
    const auto deadline = std::chrono::steady_clock::now() + HOTPLUG_WAIT;
    while (picked_up.check && !picked_up.check()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ioctl(fd, UI_DEV_DESTROY);
        close(fd);
        return rt::Error(picked_up.refusal);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fd;
  }

  int fd_ = -1;
  std::optional<rt::Error> error_;
};

PenDevice& pen_device() {
  static PenDevice d;
  return d;
}

// Onto the pen device, made when first needed.
}  // namespace

rt::Result<void> write_pen_events(const std::vector<pen::Event>& events, const TabletPickup& picked_up) {
  auto& dev = pen_device();
  std::lock_guard lk(dev.mu);
  auto fd = dev.get(picked_up);
  if (!fd) {
    return std::move(fd).error();
  }
  std::vector<input_event> raw(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    raw[i] = input_event{};
    raw[i].type = events[i].type;
    raw[i].code = events[i].code;
    raw[i].value = events[i].value;
  }
  const auto bytes = raw.size() * sizeof(input_event);
  ssize_t n = write(*fd, raw.data(), bytes);
  if (n < 0) {
    return rt::os_error("write /dev/uinput", errno);
  }
  if (static_cast<std::size_t>(n) != bytes) {
    return rt::Error("write /dev/uinput: short write");
  }
  return {};
}

std::optional<std::string> pen_tablet_problem() {
  int fd = open(UINPUT_PATH, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    return rt::os_error(UINPUT_PATH, errno).message;
  }
  close(fd);
  return std::nullopt;
}

pen::Step pen_step(MouseEventType t) {
  switch (t) {
    case MouseEventType::LeftDown: return pen::Step::Down;
    case MouseEventType::LeftUp: return pen::Step::Up;
    case MouseEventType::Moved:
    case MouseEventType::Dragged: return pen::Step::Move;
  }
  return pen::Step::Up;
}

}  // namespace platform
