// Which of an extension's programs in sessions of their own a stop ends: the
// older run's, never the newer one's, however close their starts.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "ext/adopted.h"
#include "rt/spawn.h"

namespace {

using namespace std::chrono_literals;

// A sleeping program in a session of its own, of extension `ext` run `run`.
pid_t start_sleeper(const std::string& ext, const std::string& run) {
  rt::SpawnParts parts;
  parts.default_signals(POSIX_SPAWN_SETSID);
  auto env = rt::environment_without({ext::adopted::ID_VAR, ext::adopted::RUN_VAR});
  env.push_back(std::string(ext::adopted::ID_VAR) + "=" + ext);
  env.push_back(std::string(ext::adopted::RUN_VAR) + "=" + run);
  auto pid = rt::spawn_program(parts, {"/bin/sleep", "60"}, false, env);
  EXPECT_TRUE(pid.ok());
  return pid ? *pid : -1;
}

// Still running: not ended, and not reaped by the stop either.
bool running(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

}  // namespace

TEST(Adopted, AStopEndsTheOlderRunsProgramsAndKeepsTheNewerOnes) {
  // Started one right after the other: within one clock tick, as a disable
  // and enable at once can start a run beside the last one's programs.
  const pid_t old_run = start_sleeper("stubborn", "1");
  const pid_t new_run = start_sleeper("stubborn", "2");
  const pid_t other = start_sleeper("other", "1");
  const pid_t unnamed = start_sleeper("stubborn", "x");  // a run it cannot read is an older one
  ext::adopted::end({"stubborn", 2}, std::chrono::steady_clock::now() + 2s);
  EXPECT_FALSE(running(old_run));
  EXPECT_FALSE(running(unnamed));
  EXPECT_TRUE(running(new_run));
  EXPECT_TRUE(running(other)) << "another extension's";

  ext::adopted::end({"stubborn", std::nullopt}, std::chrono::steady_clock::now() + 2s);
  EXPECT_FALSE(running(new_run)) << "with no run left, every one of its programs ends";
  EXPECT_TRUE(running(other));
  ::kill(other, SIGKILL);
  for (pid_t p : {old_run, new_run, other, unnamed}) {
    ::waitpid(p, nullptr, 0);
  }
}
