// The processors the program may keep busy: the affinity mask, narrowed by a
// control group's CPU quota, read from cgroup v2 and v1 trees of files as the
// kernel lays them out.

#include "rt/cpus.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "rt/runtime.h"

namespace {

namespace fs = std::filesystem;

cpu_set_t mask_of(const std::vector<int>& cpus) {
  cpu_set_t m;
  CPU_ZERO(&m);
  for (int c : cpus) {
    CPU_SET(c, &m);
  }
  return m;
}

struct Tree {
  fs::path root;
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "rt-cpus-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::abort();
    }
    root = tmpl;
  }
  ~Tree() { fs::remove_all(root); }
  void put(const std::string& file, const std::string& text) const {
    const fs::path p = root / file;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
};

}  // namespace

TEST(UsableCpus, TheMaskCountsAndAQuotaNarrowsIt) {
  struct Case {
    const char* what;
    std::vector<int> cpus;
    std::optional<double> quota;
    unsigned expected;
  };
  const std::vector<Case> cases{
      {"four of sixteen allowed", {2, 3, 8, 15}, std::nullopt, 4},
      {"a quota of one and a half rounds up", {0, 1, 2, 3}, 1.5, 2},
      {"a quota above the mask does not add", {0, 1}, 8.0, 2},
      {"a tenth of a CPU is still one worker", {0, 1, 2, 3}, 0.1, 1},
      {"an exact quota is not rounded up", {0, 1, 2, 3, 4, 5}, 3.0, 3},
      {"an empty mask is one", {}, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rt::usable_cpus_from(mask_of(c.cpus), c.quota), c.expected);
  }
}

TEST(UsableCpus, QuotaTexts) {
  EXPECT_EQ(rt::quota_cpus("150000", "100000"), 1.5);
  EXPECT_EQ(rt::quota_cpus("200000\n", "100000\n"), 2.0);
  EXPECT_EQ(rt::quota_cpus("max", "100000"), std::nullopt);
  EXPECT_EQ(rt::quota_cpus("-1", "100000"), std::nullopt);  // cgroup v1: no quota
  EXPECT_EQ(rt::quota_cpus("", ""), std::nullopt);
  EXPECT_EQ(rt::quota_cpus("50000", "0"), std::nullopt);
}

TEST(UsableCpus, TheTightestQuotaOnTheWayUpTheGroups) {
  // cgroup v2: a slice allows two CPUs, the group below it sets none.
  {
    Tree t;
    t.put("sys/fs/cgroup/cpu.max", "max 100000\n");
    t.put("sys/fs/cgroup/user.slice/cpu.max", "200000 100000\n");
    t.put("sys/fs/cgroup/user.slice/app.scope/cpu.max", "max 100000\n");
    const char* mountinfo =
        "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
        "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
    EXPECT_EQ(rt::cgroup_cpu_quota("0::/user.slice/app.scope\n", mountinfo, t.root), 2.0);
    // The group below is the tighter one.
    t.put("sys/fs/cgroup/user.slice/app.scope/cpu.max", "50000 100000\n");
    EXPECT_EQ(rt::cgroup_cpu_quota("0::/user.slice/app.scope\n", mountinfo, t.root), 0.5);
  }
  // A container with a group namespace: its own group is the mount's top.
  {
    Tree t;
    t.put("sys/fs/cgroup/cpu.max", "300000 100000\n");
    EXPECT_EQ(rt::cgroup_cpu_quota("0::/\n", "30 25 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", t.root), 3.0);
  }
  // cgroup v1 beside the v2 hierarchy (this machine's layout): the quota of
  // the cpu controller's hierarchy, mounted with cpuacct.
  {
    Tree t;
    t.put("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n");
    t.put("sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n");
    t.put("sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_quota_us", "400000\n");
    t.put("sys/fs/cgroup/cpu,cpuacct/docker/cpu.cfs_period_us", "100000\n");
    t.put("sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_quota_us", "-1\n");
    t.put("sys/fs/cgroup/cpu,cpuacct/docker/abc/cpu.cfs_period_us", "100000\n");
    const char* cgroup = "9:name=systemd:/docker/abc\n4:cpu,cpuacct:/docker/abc\n3:cpuset:/\n0::/\n";
    const char* mountinfo =
        "31 25 0:27 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
        "33 25 0:29 / /sys/fs/cgroup/cpu,cpuacct rw shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
        "34 25 0:30 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n";
    EXPECT_EQ(rt::cgroup_cpu_quota(cgroup, mountinfo, t.root), 4.0);
  }
  // cgroup v1 mounted from the group itself (a container without a group
  // namespace): the files are at the mount's top.
  {
    Tree t;
    t.put("sys/fs/cgroup/cpu/cpu.cfs_quota_us", "150000\n");
    t.put("sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n");
    const char* mountinfo = "33 25 0:29 /docker/abc /sys/fs/cgroup/cpu ro - cgroup cgroup rw,cpu\n";
    EXPECT_EQ(rt::cgroup_cpu_quota("2:cpu:/docker/abc\n", mountinfo, t.root), 1.5);
  }
  // No control group file system, or none with a quota.
  {
    Tree t;
    EXPECT_EQ(rt::cgroup_cpu_quota("0::/\n", "22 1 0:21 / /proc rw - proc proc rw\n", t.root), std::nullopt);
    EXPECT_EQ(rt::cgroup_cpu_quota("0::/a\n", "30 25 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", t.root),
              std::nullopt);
  }
}

// A thread allowed two CPUs counts two (or fewer under a quota), and so does
// a runtime started from it: its workers follow the mask, not the machine.
TEST(UsableCpus, ARuntimeStartedUnderANarrowMaskHasThatManyWorkers) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> two;
  for (int c = 0; c < CPU_SETSIZE && two.size() < 2; ++c) {
    if (CPU_ISSET(c, &all)) {
      two.push_back(c);
    }
  }
  unsigned counted = 0;
  unsigned workers = 0;
  std::thread pinned([&] {
    const cpu_set_t m = mask_of(two);
    if (pthread_setaffinity_np(pthread_self(), sizeof m, &m) != 0) {
      return;
    }
    counted = rt::usable_cpus();
    rt::Runtime runtime;
    workers = runtime.workers();
  });
  pinned.join();
  ASSERT_GE(counted, 1u);
  EXPECT_LE(counted, two.size());
  EXPECT_EQ(workers, counted);
  if (CPU_COUNT(&all) > 2) {
    EXPECT_LT(workers, static_cast<unsigned>(CPU_COUNT(&all)));
  }
}
