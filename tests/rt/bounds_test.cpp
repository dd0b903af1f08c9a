// What a peer's text may cost once read, and tasks that never wait for the
// task that started them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "rt/budget.h"
#include "rt/json_strict.h"
#include "rt/runtime.h"

using namespace std::chrono_literals;

namespace {

std::string of(const std::string& open, const std::string& piece, std::size_t n, const std::string& close) {
  std::string out = open;
  for (std::size_t i = 0; i < n; ++i) {
    out += piece;
  }
  out.back() = close[0];
  return out + close.substr(1);
}

std::string members(std::size_t n) {
  std::string out = "{";
  for (std::size_t i = 0; i < n; ++i) {
    out += "\"k" + std::to_string(i) + "\":0,";
  }
  out.back() = '}';
  return out;
}

}  // namespace

TEST(JsonBounds, ATextIsReadWhileItsValuesFitTheirBound) {
  constexpr std::size_t MiB = 1u << 20;
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_bytes;
    bool read;
  } cases[] = {
      // Long strings take about their length...
      {"a 4 MiB string", "\"" + std::string(4 * MiB, 'x') + "\"", 5 * MiB, true},
      {"strings, bound below them", of("[", "\"" + std::string(1000, 'x') + "\",", 1000, "]"), 512 * 1024, false},
      // ...tiny values many times it.
      {"100,000 empty objects in 8 MiB", of("[", "{},", 100'000, "]"), 8 * MiB, false},
      {"100,000 empty objects in 16 MiB", of("[", "{},", 100'000, "]"), 16 * MiB, true},
      {"100,000 members in 16 MiB", members(100'000), 16 * MiB, true},
      {"one key 100,000 times", of("{", "\"k\":0,", 100'000, "}"), 4 * MiB, false},
      {"no bound", of("[", "[],", 100'000, "]"), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rt::parse_strict_detailed(c.text, {.max_depth = 128, .max_bytes = c.max_bytes});
    EXPECT_EQ(std::holds_alternative<rt::StrictJson>(r), c.read);
    if (auto* f = std::get_if<rt::StrictFailure>(&r)) {
      EXPECT_TRUE(f->too_large) << f->description;
      EXPECT_LT(f->offset, c.text.size()) << "refused only once read whole";
    }
  }
  // The same refusal as any other text that cannot be read.
  auto plain = rt::parse_strict(of("[", "{},", 100'000, "]"), {.max_bytes = 1 * MiB});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "size limit exceeded");
}

TEST(JsonBounds, APeersMessageMayTakeItsLengthAnd16MiB) {
  EXPECT_TRUE(rt::parse_peer_message("\"" + std::string(20u << 20, 'x') + "\"").is_string());
  EXPECT_TRUE(rt::parse_peer_message(of("[", "{},", 150'000, "]")).is_array());
  EXPECT_TRUE(rt::parse_peer_message(of("[", "{},", 1'000'000, "]")).is_discarded());
}

TEST(JsonBounds, CheckingBuildsNothingAndKeepsToTheDepth) {
  struct Case {
    std::string text;
    bool json;
  } cases[] = {
      {R"({"a": [1, 2.5e3, "x", null, true]})", true},
      {"\xEF\xBB\xBF [1]", true},
      {" 5 ", true},
      {std::string(128, '[') + std::string(128, ']'), true},
      {std::string(129, '[') + std::string(129, ']'), false},
      {"", false},
      {"{} {}", false},
      {R"(["\u00"])", false},
      {"[\"\xFF\"]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rt::is_json(c.text, 128), c.json) << c.text.substr(0, 40);
  }
}

// A task started from another runs beside it: before, its strand was made
// from the starter's, so every connection took turns with the server's task.
TEST(Runtime, ATaskStartedFromATaskRunsWhileItsStarterIsBusy) {
  rt::Runtime runtime(2);
  bool ran_beside = runtime.block_on([]() -> rt::Task<bool> {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    rt::spawn(co_await asio::this_coro::executor, [](auto f) -> rt::Task<void> {
      f->store(true);
      co_return;
    }(flag));
    // Busy without giving its turn away, as a long parse would be.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!flag->load() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    co_return flag->load();
  }());
  EXPECT_TRUE(ran_beside);
}

// Bytes handed out first come, first served: one that does not fit waits,
// and those behind it wait too, however small, until it has had its turn.
TEST(ByteBudget, GrantsInOrderAndGivesUpAtItsLimit) {
  rt::Runtime runtime(2);
  runtime.block_on([]() -> rt::Task<void> {
    rt::ByteBudget budget(100);
    auto a = co_await budget.take(80, 1s);
    EXPECT_TRUE(a);
    EXPECT_FALSE(co_await budget.take(50, 50ms)) << "50 beside 80 of 100";
    // A wait cancelled from outside leaves the line too.
    EXPECT_FALSE(co_await rt::with_timeout(20ms, budget.take(50, 10s)));
    EXPECT_EQ(budget.waiting(), 0u);

    auto ex = co_await asio::this_coro::executor;
    auto grab = [](rt::ByteBudget b, std::size_t n) -> rt::Task<void> {
      auto g = co_await b.take(n, 10s);
      EXPECT_TRUE(g) << n;
    };
    auto queued = [&](std::size_t n) -> rt::Task<bool> {
      for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        if (budget.waiting() == n) {
          co_return true;
        }
        co_await rt::sleep(1ms);
      }
      co_return false;
    };
    auto big = rt::spawn_joinable(ex, grab(budget, 50));
    EXPECT_TRUE(co_await queued(1));
    auto small = rt::spawn_joinable(ex, grab(budget, 10));
    EXPECT_TRUE(co_await queued(2)) << "10 fits beside 80 but waits behind 50";
    a->reset();
    EXPECT_TRUE(co_await big.join(10s));
    EXPECT_TRUE(co_await small.join(10s));
    EXPECT_EQ(budget.out(), 0u);
    // More than the whole allowance, once nothing else is out.
    EXPECT_TRUE(co_await budget.take(500, 1s));
  }());
}
