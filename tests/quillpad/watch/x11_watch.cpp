// The X observer as a program, for the browser tests: prints every key,
// button and motion event its window gets as one JSON line, and answers
// "down" (the keysyms of the keys down) and "pointer" on stdin. Ends with
// its input.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "quillpad/observer/x11_observer.h"
#include "rt/json.h"

namespace {

const char* kind_name(testsupport::SeenEvent::Kind k) {
  using K = testsupport::SeenEvent::Kind;
  switch (k) {
    case K::KeyDown: return "KeyDown";
    case K::KeyUp: return "KeyUp";
    case K::ButtonDown: return "ButtonDown";
    case K::ButtonUp: return "ButtonUp";
    case K::Motion: return "Motion";
  }
  return "?";
}

void print(const rt::Json& j) {
  std::fputs((rt::dump(j) + "\n").c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  testsupport::InputObserver watch;
  print({{"ready", true}});
  std::string input;
  for (;;) {
    watch.wait_for([](const auto& seen) { return !seen.empty(); }, std::chrono::milliseconds(20));
    for (const auto& e : watch.take()) {
      print({{"event", kind_name(e.kind)}, {"keysym", e.keysym}, {"code", e.code}, {"x", e.x}, {"y", e.y}});
    }
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) {
      continue;
    }
    char buf[256];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      return 0;
    }
    input.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = input.find('\n')) != std::string::npos; input.erase(0, nl + 1)) {
      const std::string ask = input.substr(0, nl);
      if (ask == "down") {
        print({{"down", watch.keys_down_names()}});
      } else if (ask == "pointer") {
        const auto [x, y] = watch.pointer();
        print({{"pointer", {x, y}}});
      }
    }
  }
}
