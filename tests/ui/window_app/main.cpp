// ui_window_app PORT [--streaming]: the application's window around the page
// served on PORT, with a capture that runs or not.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ui/ui.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: ui_window_app PORT [--streaming]\n", stderr);
    return 2;
  }
  auto port = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));
  bool streaming = argc > 2 && std::string(argv[2]) == "--streaming";
  auto r = ui::run(
      port, [streaming] { return streaming; },
      [] {
        std::fputs("clean-up ran\n", stdout);
        std::fflush(stdout);
      });
  std::fprintf(stderr, "Error: %s\n", r ? "the window loop ended" : r.error().chain().c_str());
  return 1;
}
