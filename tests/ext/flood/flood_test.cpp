// An extension writes to every phone as fast as it can while one phone reads
// nothing: that phone is let go like any page that stopped reading, the
// application keeps answering, and the phone that reads keeps getting the
// messages. (How many lines a second get through and the resident memory this
// costs are measured in bench/ext: BM_LinesToPhone, BM_FloodMemory.)
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ext/support/harness.h"

using namespace exttest;

TEST(Flood, APhoneThatStopsReadingIsLetGoAndTheRestGoesOn) {
  Install install;
  install.add(install.user(), "flood", "flood=4096");
  App app(install);
  Page stalled(app, Page::Role::Phone);
  Page reader(app, Page::Role::Phone);
  stalled.stop_reading();
  ASSERT_TRUE(app.set_enabled("flood", true));

  // The stalled phone's connection ends: reading it now finds the end after
  // whatever the socket still held.
  std::atomic<bool> stalled_ended{false};
  std::thread drain([&] {
    std::this_thread::sleep_for(5s);  // first let the server's queue for it grow
    stalled_ended = stalled.drained_until_closed(60s);
  });
  std::size_t got = 0;
  int answered = 0;
  auto until = std::chrono::steady_clock::now() + 8s;
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 200; ++i) {
      if (reader.next_ext("flood", 5s)) {
        ++got;
      }
    }
    answered += app.get("/api/state").status == 200 ? 1 : 0;
  }
  drain.join();
  EXPECT_TRUE(stalled_ended) << "a phone that stopped reading is let go; the log:\n" << app.log();
  // How many it gets depends on how fast it reads against the flood (one that
  // reads slower than the extension writes is in the end let go as well): a
  // figure for bench/ext, not for here.
  EXPECT_GT(got, 0u);
  EXPECT_GT(answered, 0);
  EXPECT_EQ(app.get("/api/state").status, 200);
  ASSERT_TRUE(app.set_enabled("flood", false));
}
