/*
 * Runs the login and statistics work on one detached thread and connects it to the real process:
 * HTTP, clock, data files, host channel and browser. start makes the inbox and returns its sending
 * end, while the thread loads the tokens and then loops in run, handing commands to step. The
 * State lives on that thread's stack, so it needs no lock. The loop ends once the inbox reports
 * that it is closed.
 */
#include "live/live.h"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/child.h"
#include "base/output.h"
#include "files/config_files.h"
#include "live/endpoints.h"
#include "live/logic.h"

namespace ferntile::live {

namespace {

void run(State& st, rt::Receiver<Command>& inbox) {
  for (;;) {
    bool closed = false;
    // The one-second limit lets step run with no command, so that due polls happen while the inbox
    // is quiet.
    std::optional<Command> cmd = inbox.recv_for(std::chrono::seconds(1), &closed);
    if (closed) {
      return;
    }
    try {
      step(st, std::move(cmd));
    } catch (const std::exception& e) {
      // A broken invariant in one command must not end the panel.
      log_error(fmt::format("live: {}", e.what()));
    }
  }
}

// xdg-open in a session of its own, so the host's stop of the panel leaves the
// browser alone; a thread of its own waits for it.
void open_in_browser(const std::string& uri) {
  auto proc = child::spawn({"xdg-open", uri}, child::Options{.own_session = true});
  if (!proc) {
    log_error(fmt::format("開けませんでした: {}", proc.error().message));
    return;
  }
  // The process handle moves into the waiting thread, so the live thread goes on at once while the
  // finished child is still collected.
  std::thread([p = std::move(*proc)]() mutable { (void)p.wait(); }).detach();
}

Io process_io(kit::Channel& out) {
  return Io{
      .http = [](std::string_view method, std::string_view url, const Headers& headers,
                 std::string_view body) { return http::curl(method, url, headers, body); },
      .now = [] { return Clock::now(); },
      .channel = &out,
      .log_error = [](const std::string& text) { ferntile::log_error(text); },
      .read_data_file = [](const std::string& name) { return ferntile::read_data_file(name); },
      .write_data_file = [](const std::string& name,
                            const rt::Json& value) { return ferntile::write_data_file(name, value); },
      .open_address = open_in_browser,
  };
}

}  // namespace

Sender start(kit::Channel& out) {
  auto [tx, rx] = rt::unbounded<Command>();
  // The environment is read on the caller's thread, before the new thread exists.
  Endpoints endpoints = endpoints_from_env([](const char* name) { return std::getenv(name); },
                                           [](const std::string& text) { log_error(text); });
  // The channel is captured by reference and the thread is detached, so `out` must outlive it; the
  // other captures are moved in and owned by the thread.
  std::thread([&out, endpoints = std::move(endpoints), rx = std::move(rx)]() mutable {
    // Loading happens here rather than in start, so file reading does not hold up the caller;
    // commands sent meanwhile wait in the inbox.
    State st = load_tokens(process_io(out), std::move(endpoints));
    run(st, rx);
  }).detach();
  return tx;
}

}  // namespace ferntile::live
