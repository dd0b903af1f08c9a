#pragma once
// How many processors the program may keep busy: the CPUs of its affinity
// mask (taskset, a cpuset), fewer when its control group's CPU quota gives
// less time than that (a container's --cpus, systemd's CPUQuota). Every place
// that sizes a set of worker threads asks here, never the machine's count.
//
//   const unsigned n = rt::usable_cpus();

#include <sched.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace rt {

// The CPUs a quota allows: `quota` microseconds of CPU time each `period`;
// none when the text says "max" (no quota) or cannot be read.
std::optional<double> quota_cpus(std::string_view quota, std::string_view period);

// The tightest CPU quota on the way from the process's control group up to
// the root of its hierarchy, in CPUs; none without a quota. The texts are
// /proc/self/cgroup and /proc/self/mountinfo; cgroup v2 (cpu.max) and v1
// (cpu.cfs_quota_us and cpu.cfs_period_us) are both read, paths beneath
// `root` (the file system's "/" in tests).
std::optional<double> cgroup_cpu_quota(std::string_view proc_cgroup, std::string_view mountinfo,
                                       const std::filesystem::path& root = "/");

// The CPUs in `mask`, fewer when a quota allows less time (rounded up); at
// least 1.
unsigned usable_cpus_from(const cpu_set_t& mask, std::optional<double> quota);

// usable_cpus_from() with the calling thread's affinity mask and the
// process's control group; the processor count where the mask cannot be read.
unsigned usable_cpus();

}  // namespace rt
