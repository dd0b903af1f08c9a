#include "ext/adopted.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "rt/fd.h"
#include "rt/text.h"

namespace ext::adopted {

namespace {

constexpr auto ROUND = std::chrono::milliseconds(50);
// After the SIGKILL, what the killed leave behind is still collected this long
// (a busy machine can take a while to end them and hand over their children).
constexpr auto AFTER_KILL = std::chrono::seconds(2);
// More environment than any program we start has.
constexpr std::size_t ENVIRON_LIMIT = 1 << 20;

// A /proc file, whole up to `limit` (its size says nothing: it is made as it is read).
std::string read_proc(const std::string& path, std::size_t limit) {
  rt::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  std::string out;
  if (!fd) {
    return out;
  }
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

struct Stat {
  char state = '?';
  pid_t ppid = 0;
  pid_t pgid = 0;
  pid_t sid = 0;
};

// /proc/<pid>/stat: "pid (name) state ppid pgrp session ...": the name may
// hold anything, so the fields are counted from its last ')'.
std::optional<Stat> read_stat(pid_t pid) {
  auto text = read_proc("/proc/" + std::to_string(pid) + "/stat", 4096);
  auto close = text.rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  std::vector<std::string_view> fields;
  std::string_view rest(text);
  rest.remove_prefix(close + 1);
  while (!rest.empty() && fields.size() < 4) {
    auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(start);
    auto end = rest.find(' ');
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // fields[0] is field 3 (state).
  if (fields.size() < 4 || fields[0].empty()) {
    return std::nullopt;
  }
  auto ppid = rt::parse_decimal<pid_t>(fields[1]);
  auto pgid = rt::parse_decimal<pid_t>(fields[2]);
  auto sid = rt::parse_decimal<pid_t>(fields[3]);
  if (!ppid || !pgid || !sid) {
    return std::nullopt;
  }
  return Stat{fields[0][0], *ppid, *pgid, *sid};
}

// The extension and the run a program's environment names.
void read_ext_of(pid_t pid, Orphan& o) {
  auto env = read_proc("/proc/" + std::to_string(pid) + "/environ", ENVIRON_LIMIT);
  std::string_view rest(env);
  auto value_of = [](std::string_view entry, std::string_view name) -> std::optional<std::string_view> {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
    return std::nullopt;
  };
  while (!rest.empty()) {
    auto end = rest.find('\0');
    auto entry = rest.substr(0, end);
    if (auto id = value_of(entry, ID_VAR)) {
      o.ext_id = std::string(*id);
    } else if (auto run = value_of(entry, RUN_VAR)) {
      o.run = rt::parse_decimal<std::uint64_t>(*run);
    }
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

bool is_whose(const Orphan& o, const Whose& whose) {
  if (o.ended || o.ext_id.empty()) {
    return false;  // not an extension's (the libraries' helpers, a shell's daemon)
  }
  if (!whose.ext_id.empty() && o.ext_id != whose.ext_id) {
    return false;
  }
  return !whose.keep || o.run != whose.keep;
}

void signal_orphan(const Orphan& o, int sig) {
  // Still unreaped, its pid (and the group it leads) is nobody else's.
  if (o.pgid == o.pid) {
    ::killpg(o.pid, sig);
  } else {
    ::kill(o.pid, sig);
  }
}

}  // namespace

rt::Result<void> become_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
    return rt::Error(rt::os_text(errno));
  }
  return {};
}

namespace {

// The host's children as /proc shows them: only the adopted ones, or every
// one started under an extension (the extensions themselves too).
std::vector<Orphan> children(bool adopted_only) {
  std::vector<Orphan> out;
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  const pid_t own_session = ::getsid(0);
  std::unique_ptr<DIR, DirCloser> dir(::opendir("/proc"));
  if (!dir) {
    return out;
  }
  while (const dirent* e = ::readdir(dir.get())) {
    auto pid = rt::parse_decimal<pid_t>(e->d_name);
    if (!pid) {
      continue;
    }
    auto st = read_stat(*pid);
    if (!st || st->ppid != self) {
      continue;
    }
    const bool adopted = st->sid != own_session || (st->pgid != *pid && st->pgid != own_group);
    if (adopted_only && !adopted) {
      continue;
    }
    Orphan o{*pid, st->pgid, st->state == 'Z', {}, std::nullopt};
    if (!o.ended) {
      read_ext_of(*pid, o);
    }
    if (adopted_only || !o.ext_id.empty()) {
      out.push_back(std::move(o));
    }
  }
  return out;
}

}  // namespace

std::vector<Orphan> list() { return children(true); }

void kill_all_now() {
  // Whole groups: what an adopted program started in turn is in its group,
  // and becomes nobody's child of ours before this process ends.
  const pid_t own_group = ::getpgrp();
  for (const auto& o : children(false)) {
    if (o.pgid != own_group) {
      ::killpg(o.pgid, SIGKILL);
    } else {
      ::kill(o.pid, SIGKILL);
    }
  }
}

void reap() {
  for (const auto& o : list()) {
    if (o.ended) {
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(o.pid), &info, WEXITED | WNOHANG);
    }
  }
}

void end(const Whose& whose, std::chrono::steady_clock::time_point deadline) {
  std::set<pid_t> asked;
  // From the first SIGKILL, not from the deadline: a call that starts late
  // (a busy machine) still collects the programs the killed leave behind.
  std::optional<std::chrono::steady_clock::time_point> killed_at;
  for (;;) {
    reap();
    const auto now = std::chrono::steady_clock::now();
    const bool killing = now >= deadline;
    if (killing && !killed_at) {
      killed_at = now;
    }
    bool any = false;
    for (const auto& o : list()) {
      if (!is_whose(o, whose)) {
        continue;
      }
      any = true;
      if (killing) {
        signal_orphan(o, SIGKILL);
      } else if (asked.insert(o.pid).second) {
        signal_orphan(o, SIGTERM);
      }
    }
    if (!any || (killed_at && now >= *killed_at + AFTER_KILL)) {
      break;
    }
    std::this_thread::sleep_for(ROUND);
  }
  reap();
}

}  // namespace ext::adopted
