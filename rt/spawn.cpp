/*
 * Turns C++ strings into the null-ended arrays posix_spawn takes, and its error numbers into
 * results. A caller fills a SpawnParts, may filter the variables with environment_without, and
 * passes both to spawn_program, which only reads them. The caller gets the child's pid and has to
 * wait for it.
 */
#include "rt/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

extern char** environ;

namespace rt {

namespace {

// The pointers lead into `strings`, which must stay alive and unchanged while they are used.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) {
    out.push_back(s.data());
  }
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<Pipe> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    return sys_error(errno);
  }
  return Pipe{Fd(p[0]), Fd(p[1])};
}

SpawnParts::SpawnParts() {
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
}

SpawnParts::~SpawnParts() {
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
}

void SpawnParts::default_signals(short flags) {
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Without these two flags posix_spawn ignores the sets stored above. A second call replaces the
  // earlier `flags`.
  posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
}

std::vector<std::string> environment_without(std::initializer_list<std::string_view> names) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    // "PATH=/bin" is compared as "PATH", so PATH2 stays.
    if (std::find(names.begin(), names.end(), kv.substr(0, kv.find('='))) == names.end()) {
      env.emplace_back(kv);
    }
  }
  return env;
}

Result<pid_t> spawn_program(const SpawnParts& parts, const std::vector<std::string>& argv, bool search,
                            const std::optional<std::vector<std::string>>& env) {
  std::vector<std::string> args = argv;
  auto cargs = c_strings(args);
  std::vector<std::string> vars = env.value_or(std::vector<std::string>{});
  auto cenv = c_strings(vars);
  // An empty `env` gives the child no variables; only nullopt inherits.
  char** envp = env ? cenv.data() : environ;
  pid_t pid = -1;
  const int rc = search ? ::posix_spawnp(&pid, cargs[0], &parts.actions, &parts.attr, cargs.data(), envp)
                        : ::posix_spawn(&pid, cargs[0], &parts.actions, &parts.attr, cargs.data(), envp);
  // posix_spawn returns its error number, so errno is not read.
  if (rc != 0) {
    return sys_error(rc);
  }
  return pid;
}

}  // namespace rt
