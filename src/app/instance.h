#pragma once
// The single-instance lock (instance.lock in the configuration folder) and the
// start-up texts in the process language.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "rt/error.h"
#include "rt/fd.h"

namespace instance {

// The open, locked instance.lock; the lock lasts as long as this object.
class Lock {
 public:
  explicit Lock(rt::Fd fd) : fd_(std::move(fd)) {}

 private:
  rt::Fd fd_;
};

enum class Outcome { Locked, Unprotected, AlreadyRunning };

struct Acquired {
  Outcome outcome;
  std::optional<Lock> lock;
};

// Takes the lock without waiting. Problems other than another instance holding
// it are logged and give `Unprotected`.
Acquired acquire();

std::string already_running_message();
std::string port_in_use_message(std::uint16_t port);
std::string server_not_confirmed_message();
// Window mode without a display: where to go instead (--headless, scripts/run
// and the settings page on `port`).
std::string no_display_message(std::uint16_t port);
std::string dialog_title();

// The lines written on standard output for the user: the window's address,
// the window closed, an interrupt (Ctrl+C), a stop signal (the interrupt's
// line for SIGINT), and a second one that ends the run at once.
std::string in_window_line(std::uint16_t port);
std::string window_closed_line();
std::string interrupted_line();
std::string signal_line(int sig);
std::string signalled_again_line(int sig);

}  // namespace instance
