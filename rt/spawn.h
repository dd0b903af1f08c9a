#pragma once
// Starting programs with posix_spawn, for the extension host and for the
// programs an extension starts itself: the C objects a start needs (owned,
// so that every way out of a start destroys them), close-on-exec pipes and
// the start. What each caller then does with the process (a pidfd watch, a
// plain wait) is its own.

#include <spawn.h>
#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"
#include "rt/fd.h"

namespace rt {

struct Pipe {
  Fd read;
  Fd write;
};
// Both ends close on exec. The error is the system's text.
Result<Pipe> make_pipe();

class SpawnParts {
 public:
  SpawnParts();
  ~SpawnParts();
  SpawnParts(const SpawnParts&) = delete;
  SpawnParts& operator=(const SpawnParts&) = delete;

  // The child gets every signal at its default (an ignored one would stay
  // ignored across exec) and none blocked, with `flags` besides
  // (POSIX_SPAWN_SETPGROUP, POSIX_SPAWN_SETSID).
  void default_signals(short flags);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// This process's environment without the variables `names`.
std::vector<std::string> environment_without(std::initializer_list<std::string_view> names);

// Starts `argv` (argv[0] looked up in PATH when `search`) with `parts`, in
// `env` or this process's environment. The error is the system's text.
Result<pid_t> spawn_program(const SpawnParts& parts, const std::vector<std::string>& argv, bool search,
                            const std::optional<std::vector<std::string>>& env = std::nullopt);

}  // namespace rt
