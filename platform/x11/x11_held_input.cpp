// What the XTEST devices still hold down, let go of: the core keyboard and
// pointer's XTEST slaves, which every client's XTest requests press, and
// which keep a key down after the client that pressed it is gone.

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/x11/backend.h"
#include "platform/x11/input_connection.h"
#include "platform/x11/xlib.h"

namespace platform::x11 {

namespace {

constexpr std::string_view XTEST_KEYBOARD = "Virtual core XTEST keyboard";
constexpr std::string_view XTEST_POINTER = "Virtual core XTEST pointer";

struct DeviceListDeleter {
  void operator()(XDeviceInfo* l) const { XFreeDeviceList(l); }
};
struct StateDeleter {
  void operator()(XDeviceState* s) const { XFreeDeviceState(s); }
};
struct DeviceCloser {
  Display* d;
  void operator()(XDevice* dev) const { XCloseDevice(d, dev); }
};

// Bit i of `bits` set: key code or button i is down.
std::vector<std::uint32_t> set_bits(const char* bits, int count) {
  std::vector<std::uint32_t> out;
  for (int i = 0; i < count; ++i) {
    if ((static_cast<unsigned char>(bits[i / 8]) >> (i % 8)) & 1u) {
      out.push_back(static_cast<std::uint32_t>(i));
    }
  }
  return out;
}

// The keys and buttons `device` holds down.
ReleasedInput held_by(Display* d, XID device) {
  ReleasedInput held;
  std::unique_ptr<XDevice, DeviceCloser> dev(XOpenDevice(d, device), DeviceCloser{d});
  if (!dev) {
    return held;
  }
  std::unique_ptr<XDeviceState, StateDeleter> state(XQueryDeviceState(d, dev.get()));
  if (!state) {
    return held;
  }
  auto* cls = state->data;
  for (int i = 0; i < state->num_classes && cls != nullptr; ++i) {
    if (cls->c_class == KeyClass) {
      auto* k = reinterpret_cast<XKeyState*>(cls);
      // By key code, all 256 of them (num_keys counts from the lowest code).
      (void)k->num_keys;
      held.keys = set_bits(k->keys, 256);
    } else if (cls->c_class == ButtonClass) {
      auto* b = reinterpret_cast<XButtonState*>(cls);
      held.buttons = set_bits(b->buttons, std::min<int>(b->num_buttons + 1, 256));
    }
    cls = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(cls) + cls->length);
  }
  return held;
}

rt::Result<ReleasedInput> release_on(Display* d) {
  int opcode = 0;
  int event = 0;
  int error = 0;
  if (!XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) {
    return rt::Error("the X server has no XInput extension");
  }
  ErrorTrap trap(d);
  int count = 0;
  std::unique_ptr<XDeviceInfo, DeviceListDeleter> list(XListInputDevices(d, &count));
  ReleasedInput released;
  for (int i = 0; list && i < count; ++i) {
    const XDeviceInfo& info = list.get()[i];
    const std::string_view name = info.name != nullptr ? info.name : "";
    if (name != XTEST_KEYBOARD && name != XTEST_POINTER) {
      continue;
    }
    auto held = held_by(d, info.id);
    for (auto kc : held.keys) {
      XTestFakeKeyEvent(d, kc, False, CurrentTime);
      released.keys.push_back(kc);
    }
    for (auto b : held.buttons) {
      XTestFakeButtonEvent(d, b, False, CurrentTime);
      released.buttons.push_back(b);
    }
  }
  XSync(d, False);
  if (auto failed = trap.check("letting go of the XTEST devices' keys"); !failed) {
    return std::move(failed).error();
  }
  return released;
}

}  // namespace

rt::Result<ReleasedInput> release_held_input() {
  auto& c = input_connection();
  std::lock_guard lk(c.mutex());
  return c.with_reconnect("letting go of held keys", [](Display* d) { return release_on(d); });
}

}  // namespace platform::x11
