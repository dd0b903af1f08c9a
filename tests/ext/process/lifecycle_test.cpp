// Extension processes that end by themselves, that cannot start, and the
// enable switch over them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ext/support/harness.h"

using namespace exttest;

TEST(Lifecycle, OneThatExitsAtOnceStaysEnabledButNotConnected) {
  Install install;
  auto folder = install.add(install.user(), "quick", "exit", Json{{"enabledByDefault", true}});
  App app(install);
  auto first = wait_report(folder);
  ASSERT_TRUE(first) << app.log();
  ASSERT_TRUE(app.wait_log("拡張機能 quick が終了しました")) << app.log();
  auto entry = app.listed("quick");
  EXPECT_EQ(entry["enabled"], true);
  EXPECT_EQ(entry["connected"], false);

  // Enabling what is enabled starts nothing; disabling and enabling does.
  auto r = app.post("/api/ext/quick", Json{{"enabled", true}});
  EXPECT_EQ(r.json(), (Json{{"enabled", true}, {"id", "quick"}, {"ok", true}}));
  EXPECT_EQ(app.count("拡張機能 quick を起動しました"), 1u);
  ASSERT_TRUE(app.set_enabled("quick", false));
  ASSERT_TRUE(app.set_enabled("quick", true));
  EXPECT_TRUE(wait_report(folder, (*first)["pid"]));
  EXPECT_EQ(app.count("拡張機能 quick を起動しました"), 2u);
}

TEST(Lifecycle, OutputClosedOrHeldByAGrandchildOfADeadExtensionIsCleanedUpAtOnce) {
  Install install;
  auto closing = install.add(install.user(), "closing", "close-output", Json{{"enabledByDefault", true}});
  auto orphan = install.add(install.user(), "orphan", "exit grandchild", Json{{"enabledByDefault", true}});
  App app(install);
  // "closing" lives on with its output closed: it is killed.
  ASSERT_TRUE(app.wait_log("拡張機能 closing が終了しました")) << app.log();
  EXPECT_FALSE(app.connected("closing"));
  auto closed_report = wait_report(closing);
  ASSERT_TRUE(closed_report);
  int pid = (*closed_report)["pid"];
  EXPECT_TRUE(wait_until([&] { return !alive(pid); })) << "the process whose output ended is killed";

  // "orphan" exited leaving a program that holds its output: its group goes.
  auto r = wait_report(orphan);
  ASSERT_TRUE(r) << app.log();
  int grandchild = (*r)["grandchild"];
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(app.wait_log("拡張機能 orphan が終了しました")) << app.log();
  EXPECT_FALSE(app.connected("orphan"));
  EXPECT_TRUE(wait_until([&] { return !alive(grandchild); }));
}

TEST(Lifecycle, AnExecutableThatCannotRunIsReportedAndTheSwitchStillAnswersOk) {
  Install install;
  auto folder = install.add(install.user(), "noexec");
  // A copy of its own: the others share the fixture's file.
  auto exe = Install::bin(folder) / "fixture";
  fs::remove(exe);
  fs::copy_file(QM_EXT_FIXTURE, exe);
  ::chmod(exe.c_str(), 0644);
  App app(install);
  auto r = app.post("/api/ext/noexec", Json{{"enabled", true}});
  EXPECT_EQ(r.json(), (Json{{"enabled", true}, {"id", "noexec"}, {"ok", true}}));
  EXPECT_TRUE(app.wait_log("拡張機能 noexec を起動できません（" + (Install::bin(folder) / "fixture").string() +
                           "）: Permission denied (os error 13)"))
      << app.log();
  EXPECT_FALSE(app.connected("noexec"));
  EXPECT_EQ(app.listed("noexec")["enabled"], true);
}
