/*
 * Reads what an X display holds down, and leaves keys and buttons down for tests to find. Each
 * function opens its own short connection, which Closer ends on return or throw; the pressed state
 * lives in the server, so one connection sees what another left. desktop_state() joins both
 * readings with xrandr's output into a value that can be compared before and after a program ran.
 */
#include "support/x_input_state.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <memory>
#include <stdexcept>

#include "support/xserver.h"

namespace testsupport {

namespace {

struct Closer {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using Connection = std::unique_ptr<Display, Closer>;

Connection connect() {
  Connection d(XOpenDisplay(nullptr));
  if (!d) {
    throw std::runtime_error("cannot open the X display");
  }
  return d;
}

}  // namespace

std::vector<std::string> keys_down() {
  auto d = connect();
  char bits[32] = {};
  XQueryKeymap(d.get(), bits);
  std::vector<std::string> out;
  for (int kc = 8; kc < 256; ++kc) {
    // One bit per keycode, lowest bit first: keycode 38 is bit 6 of byte 4. X keycodes begin at 8,
    // so byte 0 is skipped.
    if ((static_cast<unsigned char>(bits[kc / 8]) >> (kc % 8)) & 1u) {
      // Group 0, level 0 gives the unshifted name, whatever modifiers are held at the time.
      KeySym sym = XkbKeycodeToKeysym(d.get(), static_cast<KeyCode>(kc), 0, 0);
      const char* name = sym != NoSymbol ? XKeysymToString(sym) : nullptr;
      out.push_back(name != nullptr ? name : "keycode " + std::to_string(kc));
    }
  }
  return out;
}

std::vector<unsigned> buttons_down() {
  auto d = connect();
  Window root = 0;
  Window child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d.get(), DefaultRootWindow(d.get()), &root, &child, &rx, &ry, &wx, &wy, &mask);
  std::vector<unsigned> out;
  for (unsigned b = 1; b <= 5; ++b) {
    // The button masks are consecutive bits, so button 3 is Button1Mask moved up by two, which is
    // Button3Mask.
    if (mask & (Button1Mask << (b - 1))) {
      out.push_back(b);
    }
  }
  return out;
}

DesktopState desktop_state() {
  DesktopState out;
  out.monitors = run_command("xrandr --listmonitors");
  const std::string query = run_command("xrandr --current");
  // "Screen 0: minimum 8 x 8, current 1920 x 1080, maximum 32767 x 32767"
  const auto at = query.find("current ");
  if (at != std::string::npos) {
    // Skips the 8 characters of "current " and stops at the next comma, giving "1920 x 1080" for
    // the line above. The search starts at `at` because an earlier comma ends the minimum size.
    out.screen = query.substr(at + 8, query.find(',', at) - at - 8);
  }
  out.keys = keys_down();
  out.buttons = buttons_down();
  return out;
}

std::string DesktopState::describe() const {
  std::string out = "screen " + screen + "\n" + monitors + "keys down:";
  for (const auto& k : keys) {
    out += " " + k;
  }
  out += "\nbuttons down:";
  for (unsigned b : buttons) {
    out += " " + std::to_string(b);
  }
  return out + "\n";
}

void press_and_leave(const std::vector<std::string>& keys, const std::vector<unsigned>& buttons) {
  auto d = connect();
  for (const auto& k : keys) {
    // An unknown name becomes NoSymbol, for which no keycode is found either, so both cases end in
    // the throw below.
    KeyCode kc = XKeysymToKeycode(d.get(), XStringToKeysym(k.c_str()));
    if (kc == 0) {
      throw std::runtime_error("no key for " + k);
    }
    XTestFakeKeyEvent(d.get(), kc, True, CurrentTime);
  }
  for (unsigned b : buttons) {
    XTestFakeButtonEvent(d.get(), b, True, CurrentTime);
  }
  // Waits until the server has handled the queued events, so the keys are down when this returns.
  XSync(d.get(), False);
}

}  // namespace testsupport
