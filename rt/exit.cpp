/*
 * Prints failures after any pending standard output, then exits without running atexit handlers.
 */
#include "rt/exit.h"

#include <cstdio>
#include <cstdlib>

void print_failure(const rt::Error& error) {
  std::fflush(stdout);
  std::fprintf(stderr, "Error: %s\n", error.report().c_str());
}

void end_process(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}
