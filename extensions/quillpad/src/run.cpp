#include "extensions/quillpad/src/run.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "extensions/quillpad/src/controller.h"
#include "rt/text.h"

namespace quillpad {

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_stdout_line(const std::string& line) {
  std::string out;
  out.reserve(line.size() + 1);
  out += line;
  out += '\n';
  return write_all(STDOUT_FILENO, out);
}

void report(const std::string& text) { (void)write_all(STDERR_FILENO, "quillpad: " + text + "\n"); }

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

// Feeds the complete lines of `buffer` to the controller and keeps the rest.
bool take_lines(Controller& c, std::string& buffer) {
  std::size_t start = 0;
  bool go_on = true;
  for (std::size_t nl; go_on && (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
    go_on = handle_line(c, std::string_view(buffer).substr(start, nl - start));
  }
  buffer.erase(0, start);
  return go_on;
}

void read_until_end(Controller& c, int signal_fd) {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    const int nfds = signal_fd >= 0 ? 2 : 1;
    if (::poll(fds, nfds, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    if (nfds == 2 && (fds[1].revents & POLLIN) != 0) {
      return;  // SIGTERM, SIGINT or SIGHUP: ends like the end of input
    }
    if (fds[0].revents == 0) {
      continue;
    }
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    }
    if (n <= 0) {
      if (n == 0 && !buffer.empty()) {
        (void)handle_line(c, buffer);  // a last line without a newline
      }
      return;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (!take_lines(c, buffer)) {
      return;
    }
  }
}

}  // namespace

int run_main() {
  const char* id = std::getenv("QUILLMAR_EXT_ID");
  if (id == nullptr || !rt::valid_utf8(id)) {
    (void)write_all(STDERR_FILENO, "Quillpad は Quillmar から起動されます（extensions/quillpad/ に置いてください）\n");
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const int signal_fd = block_end_signals();
  Controller c;
  c.io.write = write_stdout_line;
  c.io.report = report;
  c.io.data_dir = data_dir();
  c.io.layout = platform_layout();
  read_until_end(c, signal_fd);
  finish(c);
  if (signal_fd >= 0) {
    ::close(signal_fd);
  }
  return 0;
}

}  // namespace quillpad
