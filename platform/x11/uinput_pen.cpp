// The pen as a uinput tablet: pressure and tilt reach applications that read
// tablets. The device is made once, on the first stroke, with absolute axes
// over the whole screen; where /dev/uinput is not writable, or the X server
// does not take the new device, the pen stays a mouse (proximity fails, and
// the caller sends mouse events instead).
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/input.h"
#include "platform/linux/uinput_tablet.h"
#include "platform/x11/input_connection.h"
#include "platform/x11/backend.h"

namespace platform::x11 {

namespace {

struct DeviceInfoFree {
  void operator()(XIDeviceInfo* d) const { XIFreeDeviceInfo(d); }
};

// Whether the X server lists the pen as an input device. A server that does
// not take hotplugged devices (Xvfb, AutoAddDevices off) never will, and pen
// strokes written to uinput would be lost there.
bool x_sees_pen() {
  auto& c = x11::input_connection();
  std::lock_guard lk(c.mutex());
  auto d = c.get();
  if (!d) {
    return false;
  }
  int opcode = 0, ev = 0, err = 0;
  if (!XQueryExtension(*d, "XInputExtension", &opcode, &ev, &err)) {
    return false;
  }
  int major = 2, minor = 0;
  if (XIQueryVersion(*d, &major, &minor) != Success) {
    return false;
  }
  int n = 0;
  std::unique_ptr<XIDeviceInfo, DeviceInfoFree> list(XIQueryDevice(*d, XIAllDevices, &n));
  for (int i = 0; i < n && list; ++i) {
    if (list.get()[i].name != nullptr && std::string_view(list.get()[i].name).starts_with(PEN_DEVICE_NAME)) {
      return true;
    }
  }
  return false;
}

TabletPickup x_pickup() { return {x_sees_pen, "the X server did not take the uinput pen as an input device"}; }

}  // namespace

rt::Result<void> post_tablet_proximity(bool enter) {
  return write_pen_events(pen::events(enter ? pen::Step::Enter : pen::Step::Leave, {}, 0, 0), x_pickup());
}

rt::Result<void> post_tablet(const TabletPoint& p) {
  // The axes span the root window, whose size changes with the outputs.
  std::pair<std::uint32_t, std::uint32_t> size;
  {
    auto& c = x11::input_connection();
    std::lock_guard lk(c.mutex());
    auto s = c.with_reconnect("reading the screen size", x11::root_size);
    if (!s) {
      return std::move(s).error();
    }
    size = *s;
  }
  return write_pen_events(pen::events(pen_step(p.type), p, size.first, size.second), x_pickup());
}

}  // namespace platform::x11
