/*
 * Sets up logging, runs the command line and turns a failure into an error line and exit status 1.
 */
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "logging.h"

int main(int argc, char** argv) {
  qlog::install(qlog::config_from_env());
  // Writing to a closed pipe or socket then returns an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto result = run_main(args);
  std::fflush(stdout);
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().report().c_str());
    return 1;
  }
  return 0;
}
