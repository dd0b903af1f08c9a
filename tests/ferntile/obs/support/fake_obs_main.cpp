// The fake OBS WebSocket server as a program of its own, for the browser
// tests: prints its port on a line, then serves until its standard input
// closes (or it is killed, which is OBS quitting).
//
//   fake_obs_server [--password PW]

#include <unistd.h>

#include <cstdio>
#include <string>

#include "ferntile/obs/support/fake_obs.h"

int main(int argc, char** argv) {
  fakeobs::FakeObs::Options opts;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--password") {
      opts.password = argv[i + 1];
    }
  }
  fakeobs::FakeObs server(opts);
  std::printf("%u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  char buf[256];
  while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
