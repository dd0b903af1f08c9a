// A process whose runtime is destroyed while coroutines still wait on
// notifications must still exit, cleanly and at once.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "rt/cancel.h"
#include "rt/channel.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "rt/watch.h"

using namespace std::chrono_literals;

namespace {

// Outlive the runtime, as objects owned by a window or a static do.
rt::Notify& static_notify() {
  static rt::Notify n;
  return n;
}
rt::Watch<int>& static_watch() {
  static rt::Watch<int> w(0);
  return w;
}

// Leaves coroutines parked on every kind of wait, destroys the runtime and
// returns through the static destructors; never returns.
[[noreturn]] void child() {
  {
    rt::Runtime runtime(4);
    auto ex = runtime.executor();
    // Each task counts itself in within the step that parks it, so once the
    // workers are joined every counted task is parked.
    rt::Watch<int> started(0);
    auto count_in = [](rt::Watch<int>& w) { w.modify([](int& n) { ++n; }); };
    // A notification kept alive by the frame that waits on it.
    auto own = std::make_shared<rt::Notify>();
    rt::spawn(ex, [](auto in, rt::Watch<int> w, std::shared_ptr<rt::Notify> n) -> rt::Task<void> {
      in(w);
      co_await n->wait();
    }(count_in, started, own));
    own.reset();
    rt::spawn(ex, [](auto in, rt::Watch<int> w) -> rt::Task<void> {
      in(w);
      co_await static_notify().wait();
    }(count_in, started));
    rt::spawn(ex, [](auto in, rt::Watch<int> w) -> rt::Task<void> {
      auto rx = static_watch().subscribe();
      in(w);
      co_await rx.changed();
    }(count_in, started));
    rt::CancelToken token;
    rt::spawn(ex, [](auto in, rt::Watch<int> w, rt::CancelToken t) -> rt::Task<void> {
      in(w);
      co_await t.cancelled();
    }(count_in, started, token));
    auto [tx, rx] = rt::unbounded<int>();
    rt::spawn(ex, [](auto in, rt::Watch<int> w, rt::Receiver<int> rx) -> rt::Task<void> {
      in(w);
      co_await rx.recv();
    }(count_in, started, std::move(rx)));
    bool all = runtime.block_on([](rt::WatchReceiver<int> rx) -> rt::Task<bool> {
      co_return co_await rt::with_timeout(10s, [](rt::WatchReceiver<int>& rx) -> rt::Task<void> {
        while (rx.borrow() < 5) {
          co_await rx.changed();
        }
      }(rx));
    }(started.subscribe()));
    if (!all) {
      std::_Exit(3);
    }
    runtime.shutdown();
    // A notification after the runtime went finds nothing to wake.
    static_notify().notify();
  }
  std::exit(0);
}

}  // namespace

TEST(RuntimeExit, ParkedWaitsDoNotHoldUpExit) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    child();
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ASSERT_GE(pidfd, 0);
  pollfd p{pidfd, POLLIN, 0};
  int ready = ::poll(&p, 1, 20000);
  ::close(pidfd);
  if (ready != 1) {
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(ready, 1) << "the process did not exit";
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A thread that keeps notifying (an encoder publishing) while the runtime of
// the task it wakes ends: what it took out to resume is gone before the
// runtime's strands are (the address sanitizer saw the reverse as a use after
// free about once in a thousand rounds).
TEST(RuntimeExit, NotificationsRacingTheRuntimesEndTouchNothingOfIt) {
  for (int round = 0; round < 2000; ++round) {
    rt::Notify notify;
    std::atomic<bool> stop{false};
    std::vector<std::thread> notifiers;
    for (int i = 0; i < 3; ++i) {
      notifiers.emplace_back([&] {
        while (!stop.load(std::memory_order_relaxed)) {
          notify.notify();
        }
      });
    }
    std::atomic<int> woken{0};
    {
      rt::Runtime runtime(2);
      rt::spawn(runtime.executor(), [](rt::Notify& n, std::atomic<int>& woken) -> rt::Task<void> {
        for (;;) {
          co_await n.wait();
          ++woken;
        }
      }(notify, woken));
      while (woken.load() < 3) {
        std::this_thread::yield();
      }
    }
    stop = true;
    for (auto& t : notifiers) {
      t.join();
    }
  }
}
