#pragma once
// What the X server of $DISPLAY holds down, as a user's next program meets it:
// the core keyboard's keys (every device's, XTest's among them) and the core
// pointer's buttons. For the tests of what a program leaves pressed.

#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

// The keys down, by keysym name ("Alt_L"); throws when no connection can be made.
std::vector<std::string> keys_down();
// The buttons down (1-5).
std::vector<unsigned> buttons_down();

// What a program can leave changed on the desktop of $DISPLAY: the monitors
// (xrandr --listmonitors: where each is, which is primary), the screen's size,
// and the keys and buttons held.
struct DesktopState {
  std::string monitors;
  std::string screen;  // "1920 x 1080"
  std::vector<std::string> keys;
  std::vector<unsigned> buttons;
  bool operator==(const DesktopState&) const = default;
  std::string describe() const;
};
DesktopState desktop_state();
// For a test's failure message.
inline void PrintTo(const DesktopState& s, std::ostream* os) { *os << "\n" << s.describe(); }

// A client that presses these keys (keysym names) and buttons through XTest
// and goes away without letting go, as a killed program does.
void press_and_leave(const std::vector<std::string>& keys, const std::vector<unsigned>& buttons);

}  // namespace testsupport
