// The host's text helpers: replies that are not JSON become text, outside
// text is quoted in messages.
#include <gtest/gtest.h>

#include "ext/text.h"

TEST(Utf8Lossy, EachInvalidSequenceBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii", "plain ascii"},
      {"h\xC3\xA9 \xE3\x81\x82 \xF0\x9F\x98\x80", "h\xC3\xA9 \xE3\x81\x82 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC3", r},                                 // cut short at the end
      {"\xE3\x81" "x", r + "x"},                   // cut short before another character
      {"\xC0\xAF", r + r},                         // overlong form
      {"\xED\xA0\x80", r + r + r},                 // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},         // beyond U+10FFFF
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(ext::utf8_lossy(in), want) << in;
  }
}

TEST(DebugQuote, EscapesWhatALiteralCannotHold) {
  EXPECT_EQ(ext::debug_quote("My-Ext"), "\"My-Ext\"");
  EXPECT_EQ(ext::debug_quote(std::string("a\"b\\c\n\t\r\0\x1b", 10)), "\"a\\\"b\\\\c\\n\\t\\r\\0\\u{1b}\"");
  EXPECT_EQ(ext::debug_quote("パッド"), "\"パッド\"");
}
