// Macros of the real program: steps in order after their delays, the cap and
// nesting, phone steps sent as "do", and the end of input in a delay.

#include <gtest/gtest.h>

#include "ferntile_proc.h"

using namespace fttest;

namespace {

using Clock = std::chrono::steady_clock;

Json press(const std::string& cell, bool hold = false) {
  return Json{{"kind", "press"}, {"profile", "p"}, {"page", "g"}, {"cell", cell}, {"hold", hold}};
}

Json page(int n, int delay = 0) { return Json{{"kind", "page"}, {"page", n}, {"delay", delay}}; }

bool is_do(const Json& l) { return l.value("type", "") == "ext-send" && l["payload"].value("kind", "") == "do"; }

}  // namespace

TEST(Macro, StepsRunInOrderAfterTheirDelays) {
  Ferntile ft;
  const Json steps = Json::array({page(1), page(2, 300), Json{{"kind", "quillmar"}, {"quillmar", "strip"}, {"delay", 150}},
                                  Json{{"kind", "none"}}, page(4)});
  ft.register_with(config_with({{"m", {{"action", {{"kind", "multi"}, {"steps", steps}}}}}}));
  const auto pressed = Clock::now();
  ft.from_phone("m1", press("m"));
  std::vector<std::pair<Json, Clock::time_point>> seen;
  while (seen.size() < 4) {
    auto l = ft.find(is_do, 3s);
    ASSERT_TRUE(l) << "after " << seen.size();
    seen.emplace_back(*l, Clock::now());
  }
  // The whole step, its delay included, and the cell's toggle key.
  EXPECT_EQ(seen[0].first, Json::parse(R"({"type":"ext-send","to":"m1","payload":{"kind":"do","key":"p/g/m","action":{"kind":"page","page":1,"delay":0}}})"));
  EXPECT_EQ(seen[1].first["payload"]["action"]["page"], 2);
  EXPECT_EQ(seen[2].first["payload"]["action"]["quillmar"], "strip");
  EXPECT_EQ(seen[3].first["payload"]["action"]["page"], 4);
  // Counted from the press, which comes before every send: a line read late
  // (a loaded machine) would shorten the gap to the next one, never this.
  // Each delay runs after the step before it, so they add up.
  EXPECT_GE(seen[1].second - pressed, 290ms);
  EXPECT_GE(seen[2].second - pressed, 440ms);
}

TEST(Macro, ThirtyStepsAtMostAndNoNesting) {
  Ferntile ft;
  Json steps = Json::array();
  for (int i = 0; i < 40; ++i) {
    steps.push_back(i == 5 ? Json{{"kind", "multi"}, {"delay", 5000}, {"steps", Json::array({page(100)})}} : page(i));
  }
  ft.register_with(config_with({{"m", {{"action", {{"kind", "multi"}, {"steps", steps}}}}}}));
  ft.from_phone("m1", press("m"));
  std::vector<int> pages;
  while (auto l = ft.find(is_do, pages.size() < 29 ? 3000ms : 300ms)) {
    pages.push_back((*l)["payload"]["action"]["page"]);
  }
  std::vector<int> want;
  for (int i = 0; i < 30; ++i) {
    if (i != 5) {
      want.push_back(i);
    }
  }
  EXPECT_EQ(pages, want);
}

TEST(Macro, PhoneStepsAreSentOnlyInsideAMacroAndLocalFailuresToast) {
  Ferntile ft;
  ft.register_with(config_with({{"pg", {{"action", page(3)}}},
                                {"m", {{"hold", {{"kind", "multi"},
                                                   {"steps", Json::array({Json{{"kind", "system"}, {"system", "sleep"}},
                                                                          Json{{"kind", "bogus"}}, page(9)})}}}}},
                                {"empty", {{"action", {{"kind", "multi"}, {"steps", "none"}}}}}}));
  ft.from_phone("m1", press("pg"));
  ft.from_phone("m1", press("empty"));
  EXPECT_EQ(ft.call("GET", "config")["status"], 200);
  EXPECT_FALSE(ft.find(is_do, 300ms));
  // A long press's macro: its steps still run as taps.
  ft.from_phone("m1", press("m", true));
  auto t1 = ft.payload("toast");
  auto t2 = ft.payload("toast");
  EXPECT_EQ(t1["payload"]["text"], "スリープは長押しの動作にしてください");
  EXPECT_EQ(t2["payload"]["text"], "知らない動作です: bogus");
  EXPECT_EQ(ft.wait_for(is_do)["payload"]["action"]["page"], 9);
}

TEST(Macro, EndOfInputStopsAMacroInItsDelay) {
  Ferntile ft;
  ft.register_with(config_with(
      {{"m", {{"action", {{"kind", "multi"}, {"steps", Json::array({page(1), page(2, 60000)})}}}}}}));
  ft.from_phone("m1", press("m"));
  ft.wait_for(is_do);
  const auto asked = Clock::now();
  ft.close_stdin();
  auto status = ft.wait_exit(2s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_LT(Clock::now() - asked, 1s);
  EXPECT_FALSE(ft.find(is_do, 100ms));
}
