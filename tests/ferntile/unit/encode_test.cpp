/*
 * Checks that http::percent_encode escapes text byte by byte, so ü, C3 BC in UTF-8, becomes
 * %C3%BC, and that http::form_encode escapes names and values before joining them, so their own =
 * and & cannot pass for separators.
 */
#include <gtest/gtest.h>

#include "base/http.h"

using namespace ferntile;

TEST(PercentEncode, KeepsOnlyTheUnreservedSet) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b", "a%20b"},
      {"/?#[]@!$&'()*+,;=", "%2F%3F%23%5B%5D%40%21%24%26%27%28%29%2A%2B%2C%3B%3D"},
      {"ü", "%C3%BC"},
      {"%", "%25"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::percent_encode(c.in), c.out) << c.in;
  }
}

TEST(FormEncode, JoinsEncodedPairsWithAmpersands) {
  EXPECT_EQ(http::form_encode({{"client_id", "abc"}, {"scopes", "a b"}}), "client_id=abc&scopes=a%20b");
  EXPECT_EQ(http::form_encode({{"k=1", "v&2"}}), "k%3D1=v%262");
  EXPECT_EQ(http::form_encode({}), "");
}

