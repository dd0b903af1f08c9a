/*
 * Checks the runtime's building blocks: errors, text and number parsing, strict JSON, watches,
 * channels, locks, cancellation and the blocking pool. Many of the waits run through block, which
 * drives one coroutine to its end on a runtime of its own, so these tests share no state. Where a
 * plain thread does the waking, it is joined before the objects it uses go away. Time limits
 * around waits turn a lost wake-up into a failed expectation instead of a hang. Where order
 * decides the result, an io_context is stepped by hand or made-up times are passed in.
 */
#include <gtest/gtest.h>

#include <future>
#include <latch>

#include <atomic>
#include <boost/asio/multiple_exceptions.hpp>
#include <chrono>
#include <thread>

#include "rt/async_mutex.h"
#include "rt/cancel.h"
#include "rt/channel.h"
#include "rt/error.h"
#include "rt/json.h"
#include "rt/json_strict.h"
#include "rt/notify.h"
#include "rt/numeric.h"
#include "rt/oneshot.h"
#include "rt/retry.h"
#include "rt/text.h"
#include "rt/runtime.h"
#include "rt/watch.h"

using namespace std::chrono_literals;

namespace {

// Runs the coroutine that f returns and hands back its result; the runtime is gone by the time the
// caller sees it. A lambda's captures live in the lambda, not in the coroutine's frame, so f is
// held here until block_on is done.
template <class F>
auto block(F f) {
  rt::Runtime runtime(4);
  return runtime.block_on(f());
}

}  // namespace

TEST(Error, ChainAndReport) {
  // Each context becomes the new message and keeps the earlier error as its cause, so the chain
  // reads from the last one added down to the first.
  rt::Error e = rt::Error("inner").context("middle").context("outer");
  EXPECT_EQ(e.message, "outer");
  EXPECT_EQ(e.chain(), "outer: middle: inner");
  EXPECT_EQ(e.report(), "outer\n\nCaused by:\n    middle\n    inner");
  EXPECT_EQ(fmt::format("{} | {:#}", e, e), "outer | outer: middle: inner");
  // With no cause below it, the report is the bare message, without the "Caused by" part.
  EXPECT_EQ(rt::Error("alone").report(), "alone");
}

TEST(Numeric, SaturatingCasts) {
  struct Case {
    double in;
    std::int32_t out;
  } cases[] = {{30.9, 30}, {-30.9, -30}, {1e12, 2147483647}, {-1e12, -2147483648LL}, {std::nan(""), 0}, {0.0, 0}};
  // Fractions are cut towards zero (-30.9 gives -30), values out of range stop at the nearest end
  // (1e12 gives 2147483647), and NaN gives 0.
  for (const auto& c : cases) {
    EXPECT_EQ(rt::saturating_cast<std::int32_t>(c.in), c.out) << c.in;
  }
  EXPECT_EQ(rt::saturating_cast<std::uint16_t>(70000), 65535);
  EXPECT_EQ(rt::saturating_cast<std::uint32_t>(-5), 0u);
}

// Locale-independent and byte-exact: only A-Z and a-z change, UTF-8 passes as
// it is (a locale-aware tolower would turn a lone 0xC4 byte or 'I' otherwise).
TEST(Text, AsciiCaseFoldingChangesOnlyLetters) {
  EXPECT_EQ(rt::ascii_lower("LocalHOST:3000"), "localhost:3000");
  // The characters @ and [ stand right beside A and Z, and ` and { beside a and z, so a range that
  // is off by one would change one of them.
  EXPECT_EQ(rt::ascii_lower("\xC4\xB0I@[`Z{"), "\xC4\xB0i@[`z{");
  EXPECT_EQ(rt::ascii_upper("h264/90000 \xc3\xa4`a{z@"), "H264/90000 \xc3\xa4`A{Z@");
}

TEST(Text, DecimalNumbersFromOutside) {
  // Each text is read as two types, so a limit shows per type: 4294967295 fits the unsigned one
  // only, and 4294967296 neither. One leading plus is allowed; a minus is refused even for int,
  // and so is text left over after the digits.
  struct Case {
    std::string_view in;
    std::optional<std::uint32_t> u32;
    std::optional<int> i;
  } cases[] = {
      {"0", 0u, 0},
      {"+42", 42u, 42},
      {"007", 7u, 7},
      {"4294967295", 4294967295u, std::nullopt},
      {"4294967296", std::nullopt, std::nullopt},
      {"2147483647", 2147483647u, 2147483647},
      {"", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"++1", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt},
      {"1/2", std::nullopt, std::nullopt},
      {"0x10", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rt::parse_decimal<std::uint32_t>(c.in), c.u32) << c.in;
    EXPECT_EQ(rt::parse_decimal<int>(c.in), c.i) << c.in;
  }
  // The largest 64-bit value and the one after it: overflow gives no value instead of wrapping
  // round to 0.
  EXPECT_EQ(rt::parse_decimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(rt::parse_decimal<std::uint64_t>("18446744073709551616"), std::nullopt);
}

TEST(Text, Hex) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(rt::hex(bytes), "000fa0ff");
  EXPECT_EQ(rt::hex({}), "");
}

TEST(Json, DumpIsCompactSortedAndReplacesBadUtf8) {
  rt::Json v = {{"type", "x"}, {"a", 1}, {"s", std::string("\xff")}};
  EXPECT_EQ(rt::dump(v), "{\"a\":1,\"s\":\"\xEF\xBF\xBD\",\"type\":\"x\"}");
}

TEST(JsonStrict, ReportsDuplicatesWithTheirPlace) {
  auto r = rt::parse_strict(R"({"a":1,"a":2,"o":{"k":1,"k":3}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value["a"], 2);  // the last one is kept
  ASSERT_EQ(r->duplicates.size(), 2u);
  // The place is a JSON pointer to the object holding the repeated key: empty for the outermost
  // object, /o for the one under "o".
  EXPECT_EQ(r->duplicates[0].object.to_string(), "");
  EXPECT_EQ(r->duplicates[0].key, "a");
  EXPECT_EQ(r->duplicates[1].object.to_string(), "/o");
}

TEST(JsonStrict, DepthAndTrailingText) {
  // Every bracket is closed, so depth is the only thing wrong with this text. At 129 levels it is
  // one past the limit; the 128 levels below are still read.
  std::string deep(129, '[');
  deep += std::string(129, ']');
  auto r = rt::parse_strict(deep, {.max_depth = 128});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "depth limit exceeded");
  EXPECT_TRUE(rt::parse_strict(std::string(128, '[') + std::string(128, ']'), {.max_depth = 128}).ok());
  EXPECT_FALSE(rt::parse_strict("{} x").ok());
  EXPECT_FALSE(rt::parse_strict("").ok());
}

TEST(Watch, ReceiverSeesOnlyChangesAfterItSubscribed) {
  rt::Watch<int> w(1);
  w.send(2);  // older than the receiver
  // Subscribing counts the current value as seen: the 2 can be borrowed, but it is not reported as
  // a change.
  auto rx = w.subscribe();
  EXPECT_FALSE(rx.has_changed());
  EXPECT_EQ(rx.borrow(), 2);
  w.send(3);
  EXPECT_TRUE(rx.has_changed());
  // Marking is what clears has_changed; the value stays in place and could be read again.
  EXPECT_EQ(rx.borrow_and_mark(), 3);
  EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, LiveReceiverCount) {
  rt::Watch<int> w(0);
  EXPECT_EQ(w.receiver_count(), 0u);
  {
    auto a = w.subscribe();
    auto b = w.subscribe();
    EXPECT_EQ(w.receiver_count(), 2u);
    // The moved-from receiver no longer counts, so the number stays at 2, and it must not be
    // subtracted twice when all three objects go at the end of the block.
    auto moved = std::move(a);
    EXPECT_EQ(w.receiver_count(), 2u);
  }
  EXPECT_EQ(w.receiver_count(), 0u);
}

TEST(Watch, SlowReceiverGetsOnlyTheNewest) {
  int got = block([]() -> rt::Task<int> {
    rt::Watch<int> w(0);
    auto rx = w.subscribe();
    // All the sends happen before the wait begins. The watch keeps one value and no queue, so a
    // single changed() covers the hundred sends and borrow gives 100.
    for (int i = 1; i <= 100; ++i) w.send(i);
    bool changed = co_await rx.changed();
    EXPECT_TRUE(changed);
    co_return rx.borrow();
  });
  EXPECT_EQ(got, 100);
}

TEST(Watch, ChangeFromAPlainThreadWakesACoroutine) {
  int got = block([]() -> rt::Task<int> {
    rt::Watch<int> w(0);
    auto rx = w.subscribe();
    std::thread t([&] {
      std::this_thread::sleep_for(20ms);
      w.send(7);
    });
    auto ok = co_await rt::with_timeout(2s, rx.changed());
    // The thread uses w by reference, so it must be done before this frame goes. In the result
    // below, ok says that the wait ended in time and *ok that it ended with a change; anything
    // else becomes -1.
    t.join();
    co_return ok && *ok ? rx.borrow() : -1;
  });
  EXPECT_EQ(got, 7);
}

TEST(Watch, ClosedWatchEndsTheWait) {
  bool r = block([]() -> rt::Task<bool> {
    rt::Watch<int> w(0);
    auto rx = w.subscribe();
    // Closing makes changed() return false, which is how a waiting loop learns that nothing more
    // will come.
    w.close();
    co_return co_await rx.changed();
  });
  EXPECT_FALSE(r);
}

TEST(Channel, UnboundedClosesWithItsLastSenderAfterTheQueuedItems) {
  auto got = block([]() -> rt::Task<std::vector<int>> {
    auto [tx, rx] = rt::unbounded<int>();
    {
      auto tx2 = tx;
      tx.send_now(1);
      tx2.send_now(2);
      // Here tx is given up, and tx2 goes at the end of the block. Only then does recv give an
      // empty value after 1 and 2; a sender still alive would leave the loop below waiting.
      tx.reset();
    }
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
}

TEST(Channel, BudgetedFailsAsAWholeOnceTooMuchWaits) {
  auto weigh = [](const std::string& s) { return s.size(); };
  int failures = 0;
  // The limit is 10 by weight, measured by weigh. The plus sign turns the lambda into a plain
  // function pointer.
  auto [tx, rx] = rt::budgeted<std::string>(10, +weigh, [&failures] { ++failures; });
  EXPECT_EQ(tx.try_send(std::string(25, 'a')), rt::TrySend::Sent);  // one item alone always fits
  EXPECT_EQ(rx.try_recv()->size(), 25u);
  EXPECT_EQ(tx.try_send("12345"), rt::TrySend::Sent);
  // Now 5 + 4 = 9 are waiting. Taking "12345" out leaves 4, which is why six more fit afterwards.
  EXPECT_EQ(tx.try_send("6789"), rt::TrySend::Sent);
  EXPECT_EQ(rx.try_recv(), "12345");  // taken out: no longer waiting
  EXPECT_EQ(tx.try_send("abcdef"), rt::TrySend::Sent);  // 4 + 6 = 10 waiting
  EXPECT_FALSE(rx.overflowed());
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(tx.try_send("x"), rt::TrySend::Closed);  // 11
  EXPECT_TRUE(rx.overflowed());
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(rx.try_recv(), std::nullopt);  // what waited is gone
  EXPECT_EQ(tx.try_send(""), rt::TrySend::Closed);
  EXPECT_EQ(failures, 1);  // told once
  auto next = block([&rx = rx]() -> rt::Task<std::optional<std::string>> { co_return co_await rx.recv(); });
  EXPECT_EQ(next, std::nullopt);  // the receiver ends although a sender remains
}

TEST(Retry, WaitsDoubleUpToTheMostAndOnlyChangesAreNewsWithTheirCount) {
  using namespace std::chrono_literals;
  rt::Retry r(100ms, 350ms);
  // Times are passed in, not read from a clock, so the steps run without sleeping and the limits
  // can be tested to the millisecond.
  const auto t0 = rt::Retry::Clock::time_point{} + 1h;
  EXPECT_TRUE(r.due(t0));
  // Each try is made just when the wait before it ends: 0 + 100 = 100, 100 + 200 = 300, then 300 +
  // 350 = 650, because 400 is cut to the most. A new cause at 650 is news and starts the count
  // again, but the wait stays long. Only a success clears the wait, so the failure at 1001 begins
  // at 100 ms again.
  struct Step {
    std::chrono::milliseconds at;
    const char* cause;  // nullptr: the try worked
    bool news;
    std::chrono::milliseconds delay;
    std::uint64_t count_before;  // failed tries of the state the step may end
  } steps[] = {
      {0ms, "gone", true, 100ms, 0},    {100ms, "gone", false, 200ms, 1}, {300ms, "gone", false, 350ms, 2},
      {650ms, "other", true, 350ms, 3}, {1000ms, nullptr, true, 0ms, 1},  {1001ms, "gone", true, 100ms, 0},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.at.count());
    EXPECT_TRUE(r.due(t0 + s.at));
    // Read before the outcome is reported, since failed and succeeded both change the count.
    EXPECT_EQ(r.count(), s.count_before);
    if (s.cause == nullptr) {
      EXPECT_EQ(r.succeeded(), s.news);
      EXPECT_FALSE(r.succeeded());  // a second success is no news
    } else {
      EXPECT_EQ(r.failed(s.cause, t0 + s.at), s.news);
      // The wait is exact at its end: one millisecond earlier the try is not yet due.
      EXPECT_FALSE(r.due(t0 + s.at + s.delay - 1ms));
      EXPECT_TRUE(r.due(t0 + s.at + s.delay));
    }
    EXPECT_EQ(r.delay(), s.delay);
  }
}

TEST(Channel, BoundedTrySendAndDroppedReceiver) {
  auto [tx, rx] = rt::bounded<int>(1);
  EXPECT_EQ(tx.try_send(1), rt::TrySend::Sent);
  EXPECT_EQ(tx.try_send(2), rt::TrySend::Full);
  EXPECT_EQ(rx.try_recv(), 1);
  // The queue is empty by now, so the Closed below comes from the receiver having closed and not
  // from a lack of room.
  rx.close();
  EXPECT_EQ(tx.try_send(3), rt::TrySend::Closed);
  EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, BoundedSendWaitsForRoom) {
  auto got = block([]() -> rt::Task<std::vector<int>> {
    auto [tx, rx] = rt::bounded<int>(1);
    auto ex = co_await asio::this_coro::executor;
    // The sender is passed as a parameter because parameters live in the coroutine's frame, while
    // the lambda itself is gone after this statement. When the task ends its sender goes too,
    // which ends the receiving loop.
    rt::spawn(ex, [](rt::Sender<int> s) -> rt::Task<void> {
      for (int i = 0; i < 5; ++i) co_await s.send(i);
    }(std::move(tx)));
    std::vector<int> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

// Bounded by weight as well as count: what would pass the weight finds the
// queue full (nothing waiting is lost), one item alone always fits, and a
// waiting send goes in once enough was taken out.
TEST(Channel, BoundedByWeightIsFullNotFailed) {
  auto weigh = [](const std::string& s) { return s.size(); };
  auto [tx, rx] = rt::bounded<std::string>(3, 10, +weigh);
  EXPECT_EQ(tx.try_send(std::string(25, 'a')), rt::TrySend::Sent);
  EXPECT_EQ(tx.try_send("b"), rt::TrySend::Full);
  EXPECT_EQ(rx.try_recv()->size(), 25u);
  EXPECT_EQ(tx.try_send("123456"), rt::TrySend::Sent);
  EXPECT_EQ(tx.try_send("7890"), rt::TrySend::Sent);  // 10
  // One more would make 6 + 4 + 1 = 11. After "123456" is taken out, 4 + 1 + 1 = 6 leaves room by
  // weight, but three items fill the count.
  EXPECT_EQ(tx.try_send("x"), rt::TrySend::Full);
  EXPECT_EQ(rx.try_recv(), "123456");
  EXPECT_EQ(tx.try_send("y"), rt::TrySend::Sent);
  EXPECT_EQ(tx.try_send("z"), rt::TrySend::Sent);
  EXPECT_EQ(tx.try_send(""), rt::TrySend::Full) << "the count still holds";
  EXPECT_EQ(rx.try_recv(), "7890");
  EXPECT_EQ(rx.try_recv(), "y");
  EXPECT_EQ(rx.try_recv(), "z");

  auto got = block([]() -> rt::Task<std::vector<std::string>> {
    auto [tx, rx] = rt::bounded<std::string>(100, 10, +[](const std::string& s) { return s.size(); });
    auto ex = co_await asio::this_coro::executor;
    rt::spawn(ex, [](rt::Sender<std::string> s) -> rt::Task<void> {
      // The weights are 8, 6, 1 and 10: 8 + 6 is over the limit, and 10 goes in only when nothing
      // else waits. The count of 100 is never reached, so weight alone holds the sender back.
      for (const char* v : {"12345678", "abcdef", "x", "0123456789"}) co_await s.send(v);
    }(std::move(tx)));
    std::vector<std::string> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"12345678", "abcdef", "x", "0123456789"}));
}

// The waits of one turn: the other branch of a `||` is woken first and wins,
// then an item (a value) arrives and wakes the receive, whose cancellation comes
// only after its wake-up was posted. What arrived is there for the next wait.
TEST(Channel, ReceiveThatLosesARaceLeavesTheItem) {
  using namespace asio::experimental::awaitable_operators;
  // Run from this one thread with no runtime around it, so handlers run in the order they were
  // posted and the race comes out the same each time.
  asio::io_context io;
  auto channel = rt::unbounded<int>();
  rt::Sender<int>& tx = channel.first;
  rt::Receiver<int>& rx = channel.second;
  rt::Watch<int> w(0);
  auto seen = w.subscribe();
  rt::Notify other;
  std::vector<std::size_t> winners;
  std::optional<int> item;
  bool changed = false;
  asio::co_spawn(
      io,
      [&]() -> rt::Task<void> {
        // Index 1 means that other.wait() won and the receive was given up.
        winners.push_back((co_await (rx.recv() || other.wait())).index());
        winners.push_back((co_await (seen.changed() || other.wait())).index());
        item = rx.try_recv();
        changed = seen.has_changed();
      },
      asio::detached);
  // Runs what is ready and returns once the coroutine is parked in its first wait, so that the
  // next handler finds both branches waiting.
  io.poll();
  // Both wake-ups come from one handler, so the coroutine cannot run between them, and the
  // notification is first in line.
  asio::post(io, [&, tx = tx] {
    other.notify();
    tx.send_now(7);
  });
  io.poll();
  asio::post(io, [&] {
    other.notify();
    w.send(1);
  });
  io.run();
  EXPECT_EQ(winners, (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(item, 7);
  EXPECT_TRUE(changed);
}

TEST(Channel, ThreadReceiverWithTimeout) {
  auto [tx, rx] = rt::unbounded<int>();
  bool closed = false;
  // An empty result means either that the time ran out or that the channel closed; the flag tells
  // which.
  EXPECT_FALSE(rx.recv_for(10ms, &closed).has_value());
  EXPECT_FALSE(closed);
  std::thread t([tx = std::move(tx)]() mutable {
    tx.send_now(5);
    // The 5 is queued before the sender goes, so it is still delivered; only the receive after it
    // reports the channel as closed.
    tx.reset();
  });
  EXPECT_EQ(rx.recv_for(2s, &closed), 5);
  t.join();
  EXPECT_FALSE(rx.recv_for(2s, &closed).has_value());
  EXPECT_TRUE(closed);
}

TEST(Oneshot, DroppedSenderFailsTheWaiterAtOnce) {
  auto start = std::chrono::steady_clock::now();
  bool empty = block([]() -> rt::Task<bool> {
    auto [tx, rx] = rt::oneshot<int>();
    std::thread t([tx = std::move(tx)]() mutable {
      std::this_thread::sleep_for(10ms);
      // dropped without sending
    });
    auto r = co_await rt::with_timeout(5s, rx.recv());
    t.join();
    // The outer value says that the wait ended in time, the inner one being empty that no value
    // was sent.
    co_return r.has_value() && !r->has_value();
  });
  EXPECT_TRUE(empty);
  // Well below the 5 s limit on the wait, so it was the dropped sender that ended it and not the
  // time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Oneshot, DeliversTheValueAndSeesAGoneReceiver) {
  auto pair = rt::oneshot<int>();
  auto& rx = pair.second;
  // Nobody is receiving yet: the value is kept until recv asks for it.
  EXPECT_TRUE(pair.first.send(4));
  int v = block([&]() -> rt::Task<int> { co_return (co_await rx.recv()).value_or(-1); });
  EXPECT_EQ(v, 4);
  auto [tx2, rx2] = rt::oneshot<int>();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(1));
}

TEST(AsyncMutex, FifoOrderUnderContention) {
  auto order = block([]() -> rt::Task<std::vector<int>> {
    auto ex = co_await asio::this_coro::executor;
    auto m = std::make_shared<rt::AsyncMutex>();
    auto order = std::make_shared<std::vector<int>>();
    // Held while the tasks start, so that all twenty line up behind it and the order of the line
    // can be seen.
    auto first = co_await m->lock();
    std::vector<rt::JoinHandle> tasks;
    for (int i = 0; i < 20; ++i) {
      tasks.push_back(rt::spawn_joinable(ex, [](std::shared_ptr<rt::AsyncMutex> m, std::shared_ptr<std::vector<int>> o,
                                                int i) -> rt::Task<void> {
        auto g = co_await m->lock();
        o->push_back(i);
        // Sleeping with the lock held gives those further back a chance to overtake if the lock
        // were not handed on in order.
        co_await rt::sleep(1ms);
      }(m, order, i)));
      // Let each task queue up before the next one is started.
      co_await rt::sleep(2ms);
    }
    first.unlock();
    for (auto& t : tasks) co_await t.join(5s);
    co_return *order;
  });
  std::vector<int> expected;
  for (int i = 0; i < 20; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
}

TEST(AsyncMutex, CancelledWaiterPassesTheLockOn) {
  bool ok = block([]() -> rt::Task<bool> {
    rt::AsyncMutex m;
    auto g = co_await m.lock();
    // A waiter that gives up after 10 ms must not leave the mutex stuck.
    auto timed_out = co_await rt::with_timeout(10ms, m.lock());
    // If the waiter that gave up still had its place in line, the lock would now go to it and the
    // next lock() would time out.
    g.unlock();
    auto again = co_await rt::with_timeout(1s, m.lock());
    co_return !timed_out.has_value() && again.has_value();
  });
  EXPECT_TRUE(ok);
}

TEST(CancelToken, CancelFromAPlainThreadWakesACoroutine) {
  bool woke = block([]() -> rt::Task<bool> {
    rt::CancelToken token;
    // The token is captured by value: copies share one state, so cancelling this one wakes the
    // coroutine waiting on the other.
    std::thread t([token] {
      std::this_thread::sleep_for(20ms);
      token.cancel();
    });
    bool in_time = co_await rt::with_timeout(2s, token.cancelled());
    t.join();
    co_return in_time && token.is_cancelled();
  });
  EXPECT_TRUE(woke);
}

TEST(CancelToken, ThreadWaitReturnsEarlyOnCancel) {
  rt::CancelToken token;
  // Nothing has cancelled the token, so this waits out its 5 ms and returns false.
  EXPECT_FALSE(token.wait_for(5ms));
  std::thread t([token] { token.cancel(); });
  EXPECT_TRUE(token.wait_for(5s));
  t.join();
}

TEST(Runtime, RunBlockingReturnsValuesAndExceptionsOffTheIoThreads) {
  auto r = block([]() -> rt::Task<std::pair<bool, std::string>> {
    auto io_thread = std::this_thread::get_id();
    auto other = co_await rt::run_blocking([] { return std::this_thread::get_id(); });
    std::string what;
    try {
      // The exception is thrown on the pool's thread and comes out of the co_await here, so the
      // caller can catch it as if the call were its own.
      co_await rt::run_blocking([]() -> int { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      what = e.what();
    }
    co_return std::pair{other != io_thread, what};
  });
  EXPECT_TRUE(r.first);
  EXPECT_EQ(r.second, "boom");
}

// Keeps its blocking thread until as many jobs as the latch counts have arrived, so they can
// finish only if each has a thread of its own at the same time.
rt::Task<void> meet_on_blocking_thread(std::latch* all_in) {
  co_await rt::run_blocking([all_in] { all_in->arrive_and_wait(); });
}

// The blocking pool holds no thread until work comes, makes one per job
// running at once (never more than its limit), and runs every job however
// many wait; what still waits at shutdown is dropped unrun.
TEST(Runtime, BlockingThreadsComeWithTheWorkUpToTheLimit) {
  rt::Runtime runtime(2);
  auto& pool = rt::blocking_pool(runtime.executor());
  EXPECT_EQ(pool.threads(), 0u);

  // Three jobs that wait for each other: they need three threads at once.
  std::latch all_in(3);
  // Kept in a named variable because the coroutine uses its captures until block_on returns.
  auto three = [&]() -> rt::Task<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto a = rt::spawn_joinable(ex, meet_on_blocking_thread(&all_in));
    auto b = rt::spawn_joinable(ex, meet_on_blocking_thread(&all_in));
    co_await meet_on_blocking_thread(&all_in);
    co_return co_await a.join(10s) && co_await b.join(10s);
  };
  EXPECT_TRUE(runtime.block_on(three()));
  EXPECT_EQ(pool.threads(), 3u);

  // More jobs at once than the limit: the extra ones wait for a free thread.
  const unsigned n = rt::BlockingPool::MAX_THREADS + 20;
  std::atomic<unsigned> done{0};
  std::atomic<unsigned> running{0};
  std::atomic<unsigned> most{0};
  std::promise<void> finished;
  for (unsigned i = 0; i < n; ++i) {
    pool.post([&] {
      unsigned now = ++running;
      // Raises most to now. A failed exchange loads the current value into m, so the loop ends as
      // soon as the value is stored or another job has stored one at least as high.
      for (unsigned m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      std::this_thread::sleep_for(2ms);
      --running;
      // Only the job that brings done to n gets here; setting a promise twice would throw.
      if (++done == n) {
        finished.set_value();
      }
    });
  }
  ASSERT_EQ(finished.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_LE(most.load(), rt::BlockingPool::MAX_THREADS);
  EXPECT_LE(pool.threads(), rt::BlockingPool::MAX_THREADS);

  // Shut down with one job running and one waiting behind a full pool.
  std::promise<void> release;
  auto held = release.get_future().share();
  std::atomic<bool> late_ran{false};
  // One held job for each thread the pool may have, so the job posted after them can only wait in
  // the queue.
  for (unsigned i = 0; i < rt::BlockingPool::MAX_THREADS; ++i) {
    pool.post([held] { held.wait(); });
  }
  pool.post([&] { late_ran = true; });
  std::thread releaser([&] {
    // Gives shutdown time to begin while the jobs are still held. Released sooner, a thread could
    // become free and run the waiting job.
    std::this_thread::sleep_for(100ms);
    release.set_value();
  });
  pool.shutdown();
  releaser.join();
  EXPECT_FALSE(late_ran.load());
  EXPECT_EQ(pool.threads(), 0u);
}

// A job that does not come back (a call into a display server that went
// away) does not hold up the runtime's end: the shutdown stops waiting for
// it, and when the job does come back later it touches nothing of the
// runtime that is gone.
TEST(Runtime, ShutdownStopsWaitingForAStuckBlockingJob) {
  // Fulfils its promise when the last owner lets go. The job's lambda holds one, so the future
  // tells when the lambda itself has been destroyed, not just when it returned.
  struct OnEnd {
    std::promise<void> gone;
    ~OnEnd() { gone.set_value(); }
  };
  std::promise<void> release;
  std::shared_future<void> held = release.get_future().share();
  std::promise<void> started;
  auto on_end = std::make_shared<OnEnd>();
  // Taken now, because on_end is moved into the task on the next line.
  auto job_gone = on_end->gone.get_future();
  auto ended = std::async(std::launch::async, [&, on_end = std::move(on_end)]() mutable {
    rt::Runtime runtime(1);
    auto stuck = [](std::shared_future<void> held, std::promise<void>* started,
                    std::shared_ptr<OnEnd> e) -> rt::Task<void> {
      co_await rt::run_blocking([held, started, e = std::move(e)] {
        started->set_value();
        held.wait();
      });
    };
    rt::spawn(runtime.executor(), stuck(held, &started, std::move(on_end)), "stuck");
    // Waits until the job is really running. One still in the queue would simply be dropped, and
    // the shutdown would have nothing to wait for.
    started.get_future().wait();
  });
  EXPECT_EQ(ended.wait_for(20s), std::future_status::ready) << "the runtime's end waited for the stuck job";
  // The runtime has ended by now, so the job returns with only the pieces it owns or shares.
  release.set_value();
  EXPECT_EQ(job_gone.wait_for(20s), std::future_status::ready);
}

TEST(Runtime, JoinHandleTimesOut) {
  auto r = block([]() -> rt::Task<std::pair<bool, bool>> {
    auto ex = co_await asio::this_coro::executor;
    rt::CancelToken stop;
    auto h = rt::spawn_joinable(ex, [](rt::CancelToken s) -> rt::Task<void> { co_await s.cancelled(); }(stop));
    // Running out of time gives false and leaves the handle usable, so the same task can be joined
    // again once it has been told to stop.
    bool early = co_await h.join(20ms);
    stop.cancel();
    bool later = co_await h.join(2s);
    co_return std::pair{early, later};
  });
  EXPECT_FALSE(r.first);
  EXPECT_TRUE(r.second);
}

TEST(Runtime, CancellationIsRecognisedAlsoWhenBothBranchesOfAnOrThrowIt) {
  auto aborted = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  auto reset = std::make_exception_ptr(boost::system::system_error(asio::error::connection_reset));
  struct Case {
    std::exception_ptr ep;
    bool cancellation;
  } cases[] = {
      {aborted, true},
      {std::make_exception_ptr(asio::multiple_exceptions(aborted)), true},
      {reset, false},
      {std::make_exception_ptr(asio::multiple_exceptions(reset)), false},
      {std::make_exception_ptr(std::runtime_error("boom")), false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    // When both branches throw, asio wraps the first exception in multiple_exceptions, so the
    // check has to look inside. A wrapped connection reset is still no cancellation, and neither
    // is a null pointer.
    EXPECT_EQ(rt::is_cancellation(c.ep), c.cancellation);
  }
}
