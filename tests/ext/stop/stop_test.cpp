// The real bounds: an extension that ignores the end of its input, and a
// forwarded call nobody answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "ext/support/harness.h"

using namespace exttest;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<int> detached(const Json& report) { return report["detached"].get<std::vector<int>>(); }

// Nothing left of it, not even a zombie of the host's.
bool gone(int pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

}  // namespace

TEST(Stop, OneThatIgnoresEndOfInputGetsTenSecondsThenDiesWithItsGrandchild) {
  Install install;
  // Its detached programs are handed to the host while it runs; those of the
  // run that follows are that run's.
  auto folder = install.add(install.user(), "stubborn", "ignore-eof grandchild detached-orphan",
                            Json{{"enabledByDefault", true}});
  App app(install);
  auto old = wait_report(folder);
  ASSERT_TRUE(old) << app.log();
  const int pid = (*old)["pid"];
  const int grandchild = (*old)["grandchild"];

  auto disabled_at = Clock::now();
  ASSERT_TRUE(app.set_enabled("stubborn", false));
  EXPECT_FALSE(app.connected("stubborn")) << "stopped at once, though the process lives on";
  // Enabled again at once: a new process, which the old one's end leaves alone.
  ASSERT_TRUE(app.set_enabled("stubborn", true));
  auto fresh = wait_report(folder, pid);
  ASSERT_TRUE(fresh) << app.log();

  ASSERT_TRUE(app.wait_log("拡張機能が標準入力を閉じても終わらないため、強制終了します", 20s)) << app.log();
  auto waited = Clock::now() - disabled_at;
  EXPECT_GE(waited, 9500ms);
  EXPECT_TRUE(wait_until([&] { return !alive(pid) && !alive(grandchild); }, 5s)) << "its process group is killed";
  ASSERT_EQ(detached(*old).size(), 2u);
  for (int p : detached(*old)) {
    EXPECT_TRUE(wait_until([&] { return gone(p); }, 5s)) << p << " outlived the disable";
  }
  EXPECT_TRUE(alive((*fresh)["pid"]));
  EXPECT_TRUE(alive((*fresh)["grandchild"]));
  for (int p : detached(*fresh)) {
    EXPECT_TRUE(alive(p)) << "the new run's program " << p;
  }
  EXPECT_TRUE(app.connected("stubborn"));
  EXPECT_EQ(app.count("拡張機能が標準入力を閉じても終わらないため、強制終了します"), 1u);
  // Spares the quit its 5 s for the new one (its group goes when it ends).
  ::kill((*fresh)["pid"].get<int>(), SIGKILL);
  EXPECT_TRUE(wait_until([&] { return !app.connected("stubborn"); }));
  for (int p : detached(*fresh)) {
    ::kill(p, SIGKILL);
  }
}

TEST(Stop, DisableEndsWhatItStartedInASessionOfItsOwnAndReapsIt) {
  Install install;
  auto leader = install.add(install.user(), "leader", "detached handed", Json{{"enabledByDefault", true}});
  auto orphan = install.add(install.user(), "orphan", "detached-orphan", Json{{"enabledByDefault", true}});
  App app(install);
  auto a = wait_report(leader);
  auto b = wait_report(orphan);
  ASSERT_TRUE(a && b) << app.log();
  ASSERT_EQ(detached(*a).size(), 3u);
  ASSERT_EQ(detached(*b).size(), 2u);

  // Asked to end (SIGTERM), they do at once: long before the stop's 10 s.
  ASSERT_TRUE(app.set_enabled("leader", false));
  ASSERT_TRUE(app.set_enabled("orphan", false));
  for (const auto& r : {*a, *b}) {
    for (int p : detached(r)) {
      EXPECT_TRUE(wait_until([&] { return gone(p); }, 5s)) << p << " outlived the disable\n" << app.log();
    }
  }
  EXPECT_EQ(app.count("強制終了"), 0u) << app.log();
  // What it handed to the desktop (no extension id) is the user's.
  const int handed = (*a)["handed"];
  EXPECT_TRUE(alive(handed));
  ::kill(handed, SIGKILL);
}

TEST(Stop, AtQuitEveryExtensionGetsFiveSecondsAlsoOneStoppedJustBefore) {
  Install install;
  auto a = install.add(install.user(), "stubborn", "ignore-eof detached-orphan detached-deaf",
                       Json{{"enabledByDefault", true}});
  auto b = install.add(install.user(), "leaving", "ignore-eof grandchild", Json{{"enabledByDefault", true}});
  auto c = install.add(install.user(), "polite", "detached", Json{{"enabledByDefault", true}});
  App app(install);
  auto ra = wait_report(a);
  auto rb = wait_report(b);
  auto rc = wait_report(c);
  ASSERT_TRUE(ra && rb && rc) << app.log();
  // Disabled a moment before the quit: its stop is still waiting.
  ASSERT_TRUE(app.set_enabled("leaving", false));

  auto quit_at = Clock::now();
  auto status = app.interrupt(20s);
  ASSERT_TRUE(status) << app.log();
  EXPECT_EQ(*status, 0) << app.log();
  auto took = Clock::now() - quit_at;
  EXPECT_GE(took, 4500ms);
  EXPECT_EQ(app.count("拡張機能 stubborn が終了時に 5 秒以内に終わらないため、強制終了します"), 1u) << app.log();
  EXPECT_EQ(app.count("拡張機能 leaving が終了時に 5 秒以内に終わらないため、強制終了します"), 1u) << app.log();
  EXPECT_EQ(app.count("拡張機能 polite が終了時に"), 0u) << "one that ends in time is not logged";
  std::vector<int> pids = {(*ra)["pid"].get<int>(), (*rb)["pid"].get<int>(), (*rb)["grandchild"].get<int>(),
                           (*rc)["pid"].get<int>()};
  for (const auto& r : {*ra, *rc}) {
    ASSERT_FALSE(detached(r).empty());
    for (int p : detached(r)) {
      pids.push_back(p);
    }
  }
  for (int pid : pids) {
    EXPECT_TRUE(wait_until([&] { return !alive(pid); }, 2s)) << pid << " outlived the application";
  }
}

// The user who does not want to wait for the extensions' 5 s: a second
// signal ends the program at once, and takes what they run with it.
TEST(Stop, ASecondSignalEndsTheQuitAtOnceAndKillsWhatIsLeft) {
  Install install;
  auto a = install.add(install.user(), "stubborn", "ignore-eof grandchild detached-orphan",
                       Json{{"enabledByDefault", true}});
  App app(install);
  auto ra = wait_report(a);
  ASSERT_TRUE(ra) << app.log();
  app.signal(SIGTERM);
  ASSERT_TRUE(app.wait_log("SIGTERM")) << app.log();  // the stop began (its line, in the user's language)
  app.signal(SIGTERM);
  auto status = app.wait_exit(20s);
  ASSERT_TRUE(status) << app.log();
  EXPECT_EQ(*status, 128 + SIGTERM) << "not a clean stop\n" << app.log();
  EXPECT_EQ(app.count("SIGTERM"), 2u) << "the second one is said too\n" << app.log();
  EXPECT_EQ(app.count("が終了時に 5 秒以内に終わらないため"), 0u) << "the quit did not wait for the extension";
  std::vector<int> pids = {(*ra)["pid"].get<int>(), (*ra)["grandchild"].get<int>()};
  for (int p : detached(*ra)) {
    pids.push_back(p);
  }
  for (int pid : pids) {
    EXPECT_TRUE(wait_until([&] { return !alive(pid); }, 5s)) << pid << " outlived the application";
  }
}

TEST(Stop, AForwardedCallNobodyAnswersEndsWith504AfterTenSeconds) {
  Install install;
  auto fx = install.add(install.user(), "fx", "", Json{{"enabledByDefault", true}});
  App app(install);
  ASSERT_TRUE(wait_report(fx)) << app.log();
  auto started = Clock::now();
  auto r = app.http("GET", "/api/ext/fx/wait", {}, {}, true, 30s);
  auto took = Clock::now() - started;
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(r.body, "");
  EXPECT_GE(took, 9500ms);
  // The waiter went with the time-out: a late answer changes nothing and the
  // next call is answered as usual.
  Page host(app, Page::Role::Desktop);
  host.command("fx", "write", Json{{"lines", {Json{{"type", "ext-api-response"}, {"reqId", 1}, {"status", 201}}}}});
  auto next = app.http("GET", "/api/ext/fx/x");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.json()["reqId"], 2);
}
