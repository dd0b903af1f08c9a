#pragma once
// Programs an extension started in a session of their own (setsid, as the
// panel does for its commands and for what it opens): they leave the
// extension's process group, so killing the group misses them. The host is
// the child subreaper of everything started under it: such a program becomes
// the host's child once its parent has ended, and the extension's stop (a
// disable, a relaunch, the quit) ends it with the extension.
//
// A child of the host is one it adopted when it is in another session, or in
// a process group that is neither the host's nor led by itself. The host's own
// children (extension leaders lead their groups; the libraries' helpers stay
// in the host's group) are never touched here.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"

namespace ext::adopted {

// Makes this process the subreaper of its descendants (at the host's start).
rt::Result<void> become_subreaper();

// What an extension's environment names it by, and the run of it (the entry's
// generation) its programs belong to.
inline constexpr std::string_view ID_VAR = "QUILLMAR_EXT_ID";
inline constexpr std::string_view RUN_VAR = "QUILLMAR_EXT_RUN";

// One adopted child as /proc shows it.
struct Orphan {
  pid_t pid = 0;
  pid_t pgid = 0;
  bool ended = false;  // a zombie, waiting to be reaped
  std::string ext_id;  // QUILLMAR_EXT_ID of its environment, "" when it has none (or has ended)
  std::optional<std::uint64_t> run;  // QUILLMAR_EXT_RUN of its environment
};
std::vector<Orphan> list();

// Reaps the adopted children that have ended. Never waits.
void reap();

// Which adopted processes a stop ends: those of extension `ext_id` (every
// extension's when empty) but the ones of run `keep` (a newer run's, when one
// has begun since). Not the start times: a run begun within a clock tick of
// the last one's programs could not be told from it.
struct Whose {
  std::string ext_id;
  std::optional<std::uint64_t> keep;
};

// Ends them: SIGTERM to each (to its group when it leads one), SIGKILL to
// what is left at `deadline`, and the same to what they leave behind in turn.
// Blocking; returns once none is left, or two seconds after the deadline.
void end(const Whose& whose, std::chrono::steady_clock::time_point deadline);

// Every living child of the host started under an extension, the extensions
// themselves included, killed with its process group (SIGKILL) and left
// unreaped, for a process that ends at once. Never waits.
void kill_all_now();

}  // namespace ext::adopted
