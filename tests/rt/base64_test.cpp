// Base64 as the programs send and read it (OpenSSL underneath).
#include <gtest/gtest.h>

#include <string>

#include "rt/base64.h"

TEST(Base64, EncodesWithPadding) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {std::string("\xff\xfe\x00", 3), "//4A"}};
  for (const auto& c : cases) {
    EXPECT_EQ(rt::base64_encode(c.in), c.out);
    EXPECT_EQ(rt::base64_decode(c.out), c.in) << c.out;
  }
}

TEST(Base64, DecodingRefusesAnythingButStrictGroups) {
  // These fail for different reasons: a group short of four characters, padding with no data
  // before it or more text after it, whitespace, and the - and _ of the URL-safe alphabet.
  for (const char* bad : {"Zg=", "Zg", "Z===", "====", "Zm9v\n", "Zm 9v", "Zg==Zg==", "Zm9-", "Zm9_", "=Zm9"}) {
    EXPECT_FALSE(rt::base64_decode(bad).has_value()) << bad;
  }
}

TEST(Base64, LongTextsGoThroughInSlices) {
  std::string bytes(7 * 1024 * 1024 + 2, '\0');  // more than one slice, not a whole group
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Adding i / 251 keeps the bytes from repeating every 256, so slices joined in the wrong order
    // or taken twice would not compare equal.
    bytes[i] = static_cast<char>(i * 7 + i / 251);
  }
  const std::string text = rt::base64_encode(bytes);
  EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  EXPECT_EQ(rt::base64_decode(text), bytes);
}
