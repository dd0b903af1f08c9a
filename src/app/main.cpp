/*
 * Sets up logging, ignores SIGPIPE so that writing to a closed connection returns an error instead
 * of killing the process, and turns run_main's result into exit status 0 or 1.
 */
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "app/cli.h"
#include "rt/exit.h"
#include "rt/logging.h"

int main(int argc, char** argv) {
  qlog::install(qlog::config_from_env());
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto result = run_main(args);
  std::fflush(stdout);
  if (!result) {
    print_failure(result.error());
    return 1;
  }
  return 0;
}
