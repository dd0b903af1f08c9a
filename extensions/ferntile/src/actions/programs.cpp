// Programs the actions start: what "open" opens (a session of its own, so it
// outlives the panel), the user's command line (in our group, ended with us),
// the screen lock and the suspend. None of them reads or writes the protocol
// channel: stdin is the null device, stdout goes to our stderr.

#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "actions/local.h"
#include "base/child.h"
#include "base/output.h"
#include "base/text.h"
#include "platform/keycodes.h"
#include "rt/text.h"


namespace ferntile::actions {

namespace {

std::string outcome(const rt::Result<child::Exit>& r) {
  if (!r) {
    return r.error().message;
  }
  if (r->exited) {
    return fmt::format("終了コード {}", r->code);
  }
  return fmt::format("シグナル {}", r->signal);
}

// Waits for the program's end on a thread of its own; `failed` (when given)
// hears how an end that was not a success came.
void reap(child::Process p, std::function<void(const std::string&)> failed = {}) {
  std::thread([p = std::move(p), failed = std::move(failed)]() mutable {
    auto r = p.wait();
    if (failed && !(r && r->success())) {
      failed(outcome(r));
    }
  }).detach();
}

rt::Result<child::Process> start_detached(std::vector<std::string> argv) {
  return child::spawn(argv, child::Options{.own_session = true});
}

void sleep_now() {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto p = start_detached({"systemctl", "suspend"});
  if (!p) {
    log_error(fmt::format("スリープできませんでした（{}）", p.error().message));
    return;
  }
  auto r = p->wait();
  if (!(r && r->success())) {
    log_error(fmt::format("スリープできませんでした（{}）", outcome(r)));
  }
}

}  // namespace

rt::Result<void> open_target(std::string_view target) {
  // The target is xdg-open's only argument: no shell ever reads it.
  auto p = start_detached({"xdg-open", std::string(target)});
  if (!p) {
    return rt::Error(fmt::format("開けませんでした: {}", p.error().message));
  }
  reap(std::move(*p));
  return {};
}

rt::Result<void> run_command(std::string_view program, std::string_view args, std::string_view dir) {
  // The user's own command line: running it through the shell is the job.
  const std::string line = args.empty() ? std::string(program) : fmt::format("{} {}", program, args);
  auto p = child::spawn({"/bin/sh", "-c", line}, child::Options{.dir = std::string(dir)});
  if (!p) {
    return rt::Error(fmt::format("実行できませんでした: {}", p.error().message));
  }
  reap(std::move(*p));
  return {};
}

rt::Result<void> system_action(std::string_view value, bool hold, const Later& later) {
  if (value == "desktop") {
    return show_desktop();
  }
  if (value == "screenshot") {
    // What desktops here bind to taking a screenshot.
    return post_chord(0, platform::keycode::PRINT_SCREEN);
  }
  if (value == "lock") {
    auto p = start_detached({"xdg-screensaver", "lock"});
    if (!p) {
      return rt::Error(fmt::format("画面をロックできませんでした: {}", p.error().message));
    }
    // xdg-screensaver finds out only as it runs whether anything here can
    // lock the screen: the phone hears of it when it ends.
    reap(std::move(*p), [later](const std::string& how) { later(fmt::format("画面をロックできませんでした（{}）", how)); });
    return {};
  }
  if (value == "sleep") {
    if (!hold) {
      return rt::Error("スリープは長押しの動作にしてください");
    }
    std::thread(sleep_now).detach();
    return {};
  }
  return rt::Error(fmt::format("知らない操作です: {}", value));
}

std::string app_volume(const rt::Json& action) {
  if (rt::trim(str_field(action, "app")).empty()) {
    return "アプリの名前が空です";
  }
  return "アプリごとの音量はこの PC では使えません";
}

}  // namespace ferntile::actions
