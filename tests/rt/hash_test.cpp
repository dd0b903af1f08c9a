// The one FNV-1a of the project, against the published values: names stored
// on disk (ferntile's media files) are made from it.
#include <gtest/gtest.h>

#include <string_view>

#include "rt/hash.h"

TEST(Fnv1a64, GivesThePublishedValues) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, std::uint64_t> cases[] = {
      {""sv, 0xcbf29ce484222325ull},  // the offset basis itself
      {"a"sv, 0xaf63dc4c8601ec8cull},
      {"foobar"sv, 0x85944171f73967e8ull},
      {"\xff\0"sv, 0x0a99a607b6f60beaull},  // bytes above 0x7f and a NUL count as they are
  };
  for (const auto& [bytes, want] : cases) {
    EXPECT_EQ(rt::fnv1a_64(bytes), want) << testing::PrintToString(std::string(bytes));
  }
}
