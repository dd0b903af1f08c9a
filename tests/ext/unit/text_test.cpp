// The host's text helpers: outside text is quoted in messages.
#include <gtest/gtest.h>

#include "ext/text.h"

TEST(DebugQuote, EscapesWhatALiteralCannotHold) {
  EXPECT_EQ(ext::debug_quote("My-Ext"), "\"My-Ext\"");
  EXPECT_EQ(ext::debug_quote(std::string("a\"b\\c\n\t\r\0\x1b", 10)), "\"a\\\"b\\\\c\\n\\t\\r\\0\\u{1b}\"");
  EXPECT_EQ(ext::debug_quote("パッド"), "\"パッド\"");
}
