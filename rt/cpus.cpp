/*
 * Works out a worker count from the CPU affinity mask and the control group quotas. The group
 * texts are parsed into a group path and a mount for each cgroup version, then the quota files are
 * read from the group's folder up to the mount's top and the smallest ratio wins. Text that is
 * missing or unreadable counts as no limit, so a failure here never lowers the result. The mask
 * count is then capped by the quota.
 */
#include "rt/cpus.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "rt/files.h"
#include "rt/text.h"

namespace rt {

namespace fs = std::filesystem;

namespace {

// Keeps empty fields: "a,,b" gives three and an empty text gives one. The views point into `s`,
// which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) {
      return out;
    }
    start = at + 1;
  }
}

// The whole trimmed text must be a number, so "max", an empty text or trailing letters give
// nothing.
std::optional<long long> whole_number(std::string_view s) {
  s = trim_space(s);
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// A missing value means no limit, so the other one decides.
std::optional<double> tighter(std::optional<double> a, std::optional<double> b) {
  if (!a) {
    return b;
  }
  if (!b) {
    return a;
  }
  return std::min(*a, *b);
}

std::string file_text(const fs::path& p) {
  auto text = read_file(p);
  return text ? *text : std::string();
}

// Where a control group of one hierarchy is mounted: its folder under the
// mount point, found from the part of the hierarchy the mount shows.
struct Mount {
  std::string hierarchy_root;
  fs::path point;
};

// The quota of `group` (a path in the hierarchy) and of each group above it
// that the mount shows.
template <typename ReadQuota>
std::optional<double> quota_up_from(const Mount& m, std::string_view group, const fs::path& root,
                                    ReadQuota read_quota) {
  const fs::path top = root / m.point.relative_path();
  fs::path dir = top;
  std::string_view rel = group;
  // With the hierarchy root "/a" and the group "/a/b", the mount point itself stands for "/a", so
  // only "/b" is added below it.
  if (m.hierarchy_root != "/" && rel.starts_with(m.hierarchy_root)) {
    rel.remove_prefix(m.hierarchy_root.size());
  } else if (m.hierarchy_root != "/") {
    rel = {};  // a group outside what the mount shows: the mount's own top is ours
  }
  for (const fs::path& part : fs::path(std::string(rel)).relative_path()) {
    // Dropping ".." keeps `dir` beneath `top`, which the climb below relies on to end.
    if (!part.empty() && part != "." && part != "..") {
      dir /= part;
    }
  }
  std::optional<double> limit = read_quota(top);
  // A parent's quota binds its children too, so each level counts; `top` has been read already.
  for (; dir != top; dir = dir.parent_path()) {
    limit = tighter(limit, read_quota(dir));
  }
  return limit;
}

}  // namespace

std::optional<double> quota_cpus(std::string_view quota, std::string_view period) {
  const auto q = whole_number(quota);
  const auto p = whole_number(period);
  // Version 1 writes -1 for no quota; the check also keeps a zero period out of the division.
  // 150000 over 100000 gives 1.5 CPUs.
  if (!q || !p || *q <= 0 || *p <= 0) {
    return std::nullopt;
  }
  return static_cast<double>(*q) / static_cast<double>(*p);
}

std::optional<double> cgroup_cpu_quota(std::string_view proc_cgroup, std::string_view mountinfo,
                                       const fs::path& root) {
  // "hierarchy-id:controllers:path"; cgroup v2 is "0::path".
  std::optional<std::string> v2_group;
  std::optional<std::string> v1_group;
  for (std::string_view line : split(proc_cgroup, '\n')) {
    // A path with ':' is split too, so the path is cut from the line by the lengths of the first
    // two fields: in "4:cpu,cpuacct:/a:b" it starts at 1 + 11 + 2 = 14.
    auto f = split(line, ':');
    if (f.size() < 3) {
      continue;
    }
    // The path may itself hold ':'.
    const std::string group(line.substr(f[0].size() + f[1].size() + 2));
    if (f[0] == "0" && f[1].empty()) {
      v2_group = group;
    } else if (auto controllers = split(f[1], ',');
               std::ranges::find(controllers, std::string_view("cpu")) != controllers.end()) {
      v1_group = group;
    }
  }
  // "id parent major:minor root mount-point options [optional...] - type source super-options"
  std::optional<Mount> v2_mount;
  std::optional<Mount> v1_mount;
  for (std::string_view line : split(mountinfo, '\n')) {
    auto f = split(line, ' ');
    // The number of optional fields varies, so the type and options are counted from the "-",
    // which needs three fields after it.
    auto dash = std::ranges::find(f, std::string_view("-"));
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) {
      continue;
    }
    const std::string_view type = dash[1];
    const Mount m{std::string(f[3]), fs::path(std::string(f[4]))};
    if (type == "cgroup2" && !v2_mount) {
      v2_mount = m;
    } else if (type == "cgroup" && !v1_mount) {
      // Version 1 can mount each controller separately; the super-options tell which mount carries
      // "cpu".
      auto opts = split(dash[3], ',');
      if (std::ranges::find(opts, std::string_view("cpu")) != opts.end()) {
        v1_mount = m;
      }
    }
  }
  std::optional<double> limit;
  if (v2_group && v2_mount) {
    limit = tighter(limit, quota_up_from(*v2_mount, *v2_group, root, [](const fs::path& dir) {
      // "max 100000" or "150000 100000".
      const std::string text = file_text(dir / "cpu.max");  // the fields below point into it
      auto f = split(trim_space(text), ' ');
      return f.size() == 2 ? quota_cpus(f[0], f[1]) : std::nullopt;
    }));
  }
  if (v1_group && v1_mount) {
    limit = tighter(limit, quota_up_from(*v1_mount, *v1_group, root, [](const fs::path& dir) {
      return quota_cpus(file_text(dir / "cpu.cfs_quota_us"), file_text(dir / "cpu.cfs_period_us"));
    }));
  }
  return limit;
}

unsigned usable_cpus_from(const cpu_set_t& mask, std::optional<double> quota) {
  auto n = static_cast<unsigned>(CPU_COUNT(&mask));
  if (quota) {
    // A quota of 1.5 gives 2 and 0.25 gives 1. The small subtraction stops a rounding error just
    // above a whole number from adding a CPU.
    n = std::min(n, static_cast<unsigned>(std::max(1.0, std::ceil(*quota - 1e-9))));
  }
  return std::max(n, 1u);
}

unsigned usable_cpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    CPU_ZERO(&mask);
    // sysconf may return -1; the clamp then leaves one CPU, and keeps the index within the mask.
    for (long i = 0; i < std::clamp(online, 1L, static_cast<long>(CPU_SETSIZE)); ++i) {
      CPU_SET(static_cast<int>(i), &mask);
    }
  }
  return usable_cpus_from(mask, cgroup_cpu_quota(file_text("/proc/self/cgroup"), file_text("/proc/self/mountinfo")));
}

}  // namespace rt
