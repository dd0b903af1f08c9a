#pragma once
// Another X client that watches what injection does, as an application would
// see it: a focused window over the whole screen that selects key, button and
// motion events, plus the server's own view of the keys that are down and of
// the pointer. Xlib stays out of this header (its macros clash with others).

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct _XDisplay;

namespace testsupport {

struct SeenEvent {
  enum class Kind { KeyDown, KeyUp, ButtonDown, ButtonUp, Motion };
  Kind kind = Kind::KeyDown;
  unsigned code = 0;   // keycode or button
  std::string keysym;  // keys: the keysym's name for the event's state ("at", "F13")
  std::string text;    // keys: the characters it types
  unsigned state = 0;  // modifier and button mask at the event
  int x = 0;           // root coordinates
  int y = 0;
  std::chrono::steady_clock::time_point at;
};

class InputObserver {
 public:
  // Connects to $DISPLAY and waits (up to 5 s) until its window is mapped and
  // has the input focus. Throws std::runtime_error when it cannot.
  InputObserver();
  ~InputObserver();
  InputObserver(const InputObserver&) = delete;
  InputObserver& operator=(const InputObserver&) = delete;

  // Reads events until `done(events so far)` holds or `limit` passes.
  bool wait_for(const std::function<bool(const std::vector<SeenEvent>&)>& done, std::chrono::milliseconds limit);
  // Reads what has arrived by now (one round trip), then hands over every
  // event seen so far and forgets them.
  std::vector<SeenEvent> take();

  // Keycodes that the server has down right now (XQueryKeymap).
  std::vector<unsigned> keys_down();
  // The same as the sorted keysym names of their first levels.
  std::vector<std::string> keys_down_names();
  // The pointer's root position (XQueryPointer).
  std::pair<int, int> pointer();
  // The keysym names of a keycode's first level now ("" for none).
  std::string keysym_of(unsigned keycode);
  // Keycode of a keysym name at a key's first level, 0 when none.
  unsigned keycode_of(const std::string& keysym);
  void warp_pointer(int x, int y);

 private:
  void read_events(int timeout_ms);
  struct Close {
    void operator()(_XDisplay* d) const;
  };
  std::unique_ptr<_XDisplay, Close> dpy_;
  unsigned long window_ = 0;
  std::vector<SeenEvent> seen_;
};

// "KeyDown F13" style lines of the key events, for failure messages.
std::string describe(const std::vector<SeenEvent>& events);

}  // namespace testsupport
