/*
 * Checks, table by table, how names and paths are handled: safe_file_name repairs whatever text it
 * gets into a usable file name, acceptable_parts splits a relative path or refuses it whole, and
 * normalise_item tidies a path but keeps its closing slash. The rows are independent of each
 * other.
 */
#include <gtest/gtest.h>

#include "transfer/names.h"

namespace {

// Here n counts copies, not bytes: each あ adds three bytes.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += s;
  }
  return out;
}

}  // namespace

// Reserved device names are matched on the part before the first dot, so "nul .tar.gz" gets an
// underscore while "console.txt" doesn't. The row of 300 letters meets the character limit: 116 +
// 4 = 120.
TEST(SafeFileName, Table) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", "download"},
      {"...", "download"},
      {" . ", "download"},
      {"../../etc/passwd", "_._etc_passwd"},
      {"con.txt", "_con.txt"},
      {"CON", "_CON"},
      {"nul .tar.gz", "_nul .tar.gz"},
      {"lpt9", "_lpt9"},
      {"COM10.txt", "COM10.txt"},
      {"com0", "com0"},
      {"console.txt", "console.txt"},
      {"  report.pdf  ", "report.pdf"},
      {"\u3000report.pdf\u00a0", "report.pdf"},
      {"a<b>c:d|e?f*g\"h\\i", "a_b_c_d_e_f_g_h_i"},
      {"tab\there\x7f\xc2\x85.txt", "tab_here__.txt"},
      {".env", "env"},
      {"archive.tar.gz", "archive.tar.gz"},
      {"name.", "name"},
      {"x.abcdefghijklmnopqrstuvwxyz", "x.abcdefghijklmnopqrs"},
      {repeat("a", 300) + ".txt", repeat("a", 116) + ".txt"},
      {repeat("あ", 100) + ".txt", repeat("あ", 65) + ".txt"},
      {"bad\xff\xfename.txt", "bad\xef\xbf\xbd\xef\xbf\xbdname.txt"},
      {"stem .txt", "stem.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transfer::safe_file_name(c.in), c.out) << c.in;
  }
  // The cut keeps within 120 characters and 200 bytes.
  auto cut = transfer::safe_file_name(repeat("あ", 100) + ".txt");
  // Here the byte limit decides: 65 * 3 + 4 = 199, and one more あ would make 202.
  EXPECT_EQ(cut.size(), 199u);
}

// Nothing is repaired here. The control range ends at U+009F, so U+00A0 passes.
TEST(EntryPath, AcceptableParts) {
  struct Case {
    const char* rel;
    bool ok;
  } cases[] = {
      {"config.json", true},
      {"state/a/b.json", true},
      {"日本語/メモ.txt", true},
      {"", false},
      {"a//b", false},
      {"a/", false},
      {"/a", false},
      {"./a", false},
      {"a/./b", false},
      {"a/../b", false},
      {"..", false},
      {"c:x", false},
      {"a\\b", false},
      {"bell\x07", false},
      {"del\x7f", false},
      {"c1\xc2\x80", false},
      {"c1end\xc2\x9f", false},
      {"nbsp\xc2\xa0ok", true},
      {"bad\xff", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transfer::acceptable_parts(c.rel).has_value(), c.ok) << c.rel;
  }
  EXPECT_EQ(*transfer::acceptable_parts("a/b/c"), (std::vector<std::string>{"a", "b", "c"}));
}

// "a/." loses its last part and gains no closing slash, so it doesn't turn into a folder item.
TEST(EntryPath, NormalisedItems) {
  struct Case {
    const char* item;
    const char* out;
  } cases[] = {
      {"config.json", "config.json"},
      {"state/", "state/"},
      {"state//", "state/"},
      {"a//b/./c", "a/b/c"},
      {"a/./b/", "a/b/"},
      {"a/.", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transfer::normalise_item(c.item), c.out) << c.item;
  }
}
