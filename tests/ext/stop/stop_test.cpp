// The real bounds: an extension that ignores the end of its input, and a
// forwarded call nobody answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "ext/support/harness.h"

using namespace exttest;
using Clock = std::chrono::steady_clock;

TEST(Stop, OneThatIgnoresEndOfInputGetsTenSecondsThenDiesWithItsGrandchild) {
  Install install;
  auto folder = install.add(install.user(), "stubborn", "ignore-eof grandchild", Json{{"enabledByDefault", true}});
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
  EXPECT_TRUE(alive((*fresh)["pid"]));
  EXPECT_TRUE(alive((*fresh)["grandchild"]));
  EXPECT_TRUE(app.connected("stubborn"));
  EXPECT_EQ(app.count("拡張機能が標準入力を閉じても終わらないため、強制終了します"), 1u);
  // Spares the quit its 5 s for the new one (its group goes when it ends).
  ::kill((*fresh)["pid"].get<int>(), SIGKILL);
  EXPECT_TRUE(wait_until([&] { return !app.connected("stubborn"); }));
}

TEST(Stop, AtQuitEveryExtensionGetsFiveSecondsAlsoOneStoppedJustBefore) {
  Install install;
  auto a = install.add(install.user(), "stubborn", "ignore-eof", Json{{"enabledByDefault", true}});
  auto b = install.add(install.user(), "leaving", "ignore-eof grandchild", Json{{"enabledByDefault", true}});
  auto c = install.add(install.user(), "polite", "", Json{{"enabledByDefault", true}});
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
  for (int pid : {(*ra)["pid"].get<int>(), (*rb)["pid"].get<int>(), (*rb)["grandchild"].get<int>(),
                  (*rc)["pid"].get<int>()}) {
    EXPECT_TRUE(wait_until([&] { return !alive(pid); }, 2s)) << pid << " outlived the application";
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
