#include "extensions/quillpad/src/run.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <string>

#include "extensions/kit/channel.h"
#include "extensions/kit/host.h"
#include "extensions/kit/lines.h"
#include "extensions/quillpad/src/controller.h"
#include "rt/files.h"

namespace quillpad {

namespace {

void report(const std::string& text) { (void)rt::write_all(STDERR_FILENO, "quillpad: " + text + "\n"); }

// The end signals arrive on a descriptor polled beside standard input, so the
// loop ends between two lines and the release runs on the loop's own thread.
int block_end_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  return signalfd(-1, &set, SFD_CLOEXEC);
}

}  // namespace

int run_main() {
  if (!kit::ext_id()) {
    (void)rt::write_all(STDERR_FILENO, "Quillpad は Quillmar から起動されます（extensions/quillpad/ に置いてください）\n");
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const int signal_fd = block_end_signals();
  Controller c;
  c.io.write = kit::Channel::to_stdout();
  c.io.report = report;
  c.io.data_dir = data_dir();
  c.io.layout = keychord::platform_layout();
  // SIGTERM, SIGINT or SIGHUP ends the lines like the end of input.
  kit::LineReader lines(STDIN_FILENO, signal_fd);
  while (auto line = lines.next()) {
    if (!handle_line(c, *line)) {
      break;
    }
  }
  finish(c);
  if (signal_fd >= 0) {
    ::close(signal_fd);
  }
  return 0;
}

}  // namespace quillpad
