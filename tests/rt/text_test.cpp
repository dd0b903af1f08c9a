// The one UTF-8 decoder and what is built on it: lossy text, characters
// counted and white space trimmed the same way in every module.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "rt/text.h"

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
    EXPECT_EQ(rt::utf8_lossy(in), want) << in;
  }
}

TEST(Utf8, DecodesEachCharacterOrOneReplacementPerBrokenSequence) {
  struct Case {
    std::string in;
    std::u32string want;
  } cases[] = {
      {"a\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80", U"a\u00E9\u3042\U0001F600"},
      {"\xE3\x81" "x", U"\uFFFDx"},      // cut short: one replacement
      {"\xC0\xAF", U"\uFFFD\uFFFD"},    // overlong "/" never reads as "/"
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},
      {"\x85", U"\uFFFD"},               // a stray byte is not U+0085
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rt::decode_utf8(c.in), c.want) << c.in;
    EXPECT_EQ(rt::encode_utf8(rt::decode_utf8(c.in)), rt::utf8_lossy(c.in)) << c.in;
    EXPECT_EQ(rt::valid_utf8(c.in), c.want.find(U'\uFFFD') == std::u32string::npos) << c.in;
  }
  EXPECT_EQ(rt::first_chars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(rt::first_chars("\xE3\x81" "ab", 2), "\xE3\x81" "a");
  EXPECT_EQ(rt::first_chars("ab", 5), "ab");
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"  a b  ", "a b"},
      {"\u3000\u00a0x\u2028\u0085", "x"},
      {"\t\n\r\v\f", ""},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\xC0\xA0x", "\xC0\xA0x"},          // nor is an overlong space
      {"\xff x \xff", "\xff x \xff"},      // broken bytes stay
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rt::trim_space(c.in), c.want) << c.in;
  }
}
