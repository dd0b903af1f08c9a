// The embedded web assets and the translation-table checks of the build.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "public/pages.h"
#include "public/tools/i18n_check.h"
#include "rt/text.h"

using namespace pages_tool;

namespace {

// A file that cannot be opened gives an empty string, just as an empty file does, so a wrong path
// shows only in what the caller makes of the text.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads the table from the source tree, not from the embedded pages. Read errors are recorded as a
// non-fatal failure and the table is returned all the same, so the calling test goes on with what
// was read.
Table shipped(const char* lang) {
  TableRead r = read_table(slurp(std::string(QM_SOURCE_DIR) + "/public/i18n/" + lang + ".json"));
  EXPECT_TRUE(r.errors.empty()) << lang << ": " << (r.errors.empty() ? "" : r.errors[0]);
  return r.table;
}

// Matches do not overlap: the search goes on after the end of the last hit, so "@@@" holds "@@"
// once. The needle must not be empty, or the position would never advance.
std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Whether UTF-8 text holds kana or kanji (CJK punctuation alone does not count).
bool has_japanese(std::string_view s) {
  for (char32_t cp : rt::decode_utf8(s)) {
    // Hangul lies above these ranges and passes. The last range takes in full-width forms, so a
    // translation that keeps the bracket U+FF08 of its key counts as Japanese, while U+3001 and
    // U+3002 lie below 0x3040 and do not.
    if ((cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x9FFF) || (cp >= 0xFF01 && cp <= 0xFF60)) {
      return true;
    }
  }
  return false;
}

// The I18N constant as the page holds it.
std::string i18n_of(std::string_view page) {
  auto at = page.find("const I18N = ");
  if (at == std::string_view::npos) {
    return "";
  }
  // 13 is the length of "const I18N = ", so the value starts right after it.
  at += 13;
  // The value runs to the first semicolon that ends a line. Without one, the count passed to
  // substr is larger than what is left and is cut to the end of the page.
  auto end = page.find(";\n", at);
  return std::string(page.substr(at, end - at));
}

}  // namespace

// One pair of tables as JSON text, with what reading and then comparing them must report.
struct TableCase {
  const char* name;
  const char* en;
  const char* ko;
  const char* error;  // a part of the first error, or "" for a good pair
};

TEST(I18nCheck, FindsEveryKindOfBrokenTable) {
  const TableCase cases[] = {
      {"good", R"({"閉じる":"Close","今は {fps}fps":"now {fps}fps"})", R"({"閉じる":"닫기","今は {fps}fps":"현재 {fps}fps"})",
       ""},
      {"missing key", R"({"閉じる":"Close","あとで":"Later"})", R"({"閉じる":"닫기"})", "ko lacks the key \"あとで\""},
      {"extra key", R"({"閉じる":"Close"})", R"({"閉じる":"닫기","あとで":"나중에"})", "en lacks the key \"あとで\""},
      {"other order", R"({"閉じる":"Close","あとで":"Later"})", R"({"あとで":"나중에","閉じる":"닫기"})",
       "another order"},
      {"empty text", R"({"閉じる":""})", R"({"閉じる":"닫기"})", "en: the text of \"閉じる\" is empty"},
      {"renamed placeholder", R"({"今は {fps}fps":"now {rate}fps"})", R"({"今は {fps}fps":"현재 {fps}fps"})",
       "placeholders {rate}, its key {fps}"},
      {"lost placeholder", R"({"保存先: {path}":"Saved"})", R"({"保存先: {path}":"저장 위치: {path}"})",
       "placeholders none, its key {path}"},
      {"key twice", R"({"閉じる":"Close","閉じる":"Shut"})", R"({"閉じる":"닫기"})", "key given twice"},
      {"not a text", R"({"閉じる":1})", R"({"閉じる":"닫기"})", "is not a text"},
      {"not an object", R"(["閉じる"])", R"({"閉じる":"닫기"})", "not a JSON object"},
      {"not JSON", R"({"閉じる":"Close")", R"({"閉じる":"닫기"})", "not valid JSON"},
  };
  for (const auto& c : cases) {
    TableRead en = read_table(c.en);
    TableRead ko = read_table(c.ko);
    std::vector<std::string> errors = en.errors;
    // Errors from reading come first, English before Korean. The tables are compared only when
    // both were read without errors, so "not JSON" ends at the reading, while "missing key" needs
    // the comparison to be found.
    errors.insert(errors.end(), ko.errors.begin(), ko.errors.end());
    if (errors.empty()) {
      errors = check_tables(en.table, ko.table);
    }
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(errors.empty()) << c.name << ": " << errors.front();
    } else {
      // Fatal, because front() on an empty list is undefined. It ends the whole test, so the cases
      // after this one do not run.
      ASSERT_FALSE(errors.empty()) << c.name;
      EXPECT_NE(errors.front().find(c.error), std::string::npos) << c.name << ": " << errors.front();
    }
  }
}

TEST(I18nCheck, PlaceholdersAreNamesInBraces) {
  EXPECT_EQ(placeholders("{name}: {reason}"), (std::vector<std::string>{"name", "reason"}));
  // A repeated name is listed once, and a space, a hyphen or nothing between the braces makes no
  // placeholder, which leaves "a" alone.
  EXPECT_EQ(placeholders("{a}{a} { b} {c-d} {}"), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(placeholders("no braces").empty());
}

// An HTML parser ends a script element at "</script", even inside a JavaScript string. The tables
// therefore go into the page with "<\/", which JavaScript reads as the same two characters.
TEST(I18nCheck, ConstantCannotEndTheScript) {
  Table en{{{"<b>x</b>", "<b>x</b></script>"}}};
  Table ko{{{"<b>x</b>", "<b>x</b>"}}};
  std::string js = i18n_json(en, ko);
  EXPECT_EQ(js.find("</"), std::string::npos) << js;
  EXPECT_NE(js.find("<\\/script>"), std::string::npos) << js;
}

TEST(ShippedTables, PassTheChecksAndAreTranslated) {
  Table en = shipped("en");
  Table ko = shipped("ko");
  EXPECT_TRUE(check_tables(en, ko).empty());
  // A lower bound, so that new rows need no change here while a table that lost many rows still
  // fails.
  EXPECT_GE(en.entries.size(), 118u);
  for (const auto* table : {&en, &ko}) {
    for (const auto& [key, text] : table->entries) {
      // The text alone is tested, since the keys are themselves Japanese.
      EXPECT_FALSE(has_japanese(text)) << key << " -> " << text;
    }
  }
  // The rows every translation must keep as given.
  auto lookup = [](const Table& t, const std::string& k) {
    // A key that is not found gives "(missing)", which differs from the texts expected below, so
    // the failure message shows what happened.
    for (const auto& [key, text] : t.entries) {
      if (key == k) {
        return text;
      }
    }
    return std::string("(missing)");
  };
  EXPECT_EQ(lookup(en, "準備しています"), "Getting ready");
  EXPECT_EQ(lookup(ko, "不明"), "알 수 없음");
  EXPECT_EQ(lookup(en, "WebRTC を使えません（{error}）"), "WebRTC is not available ({error})");
  EXPECT_EQ(lookup(ko, "PC 本体からのみ操作できます"), "PC 본체에서만 조작할 수 있습니다");
}

TEST(ShippedTables, HoldEveryTextThePagesTranslate) {
  // The English keys stand for both languages, because the test above requires the two tables to
  // agree.
  std::set<std::string> keys;
  for (const auto& e : shipped("en").entries) {
    keys.insert(e.first);
  }
  // Every t("...") literal of both scripts (JS escapes \n, \" and \\ decoded).
  const std::regex call(R"re(\bt\(\s*"((?:[^"\\]|\\.)*)")re");
  for (std::string_view page : {pages::desktop_page(), pages::phone_page()}) {
    // The regex iterator points into this string, so the copy has to live as long as the loop.
    std::string text(page);
    std::size_t found = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
      std::string lit = (*it)[1];
      std::string decoded;
      for (std::size_t i = 0; i < lit.size(); ++i) {
        if (lit[i] == '\\' && i + 1 < lit.size()) {
          ++i;
          decoded += lit[i] == 'n' ? '\n' : lit[i];
        } else {
          decoded += lit[i];
        }
      }
      ++found;
      EXPECT_TRUE(keys.count(decoded)) << "no key for t(\"" << lit << "\")";
    }
    // Without this bound the test would pass unnoticed if the pattern stopped matching the
    // scripts.
    EXPECT_GT(found, 20u);
  }
}

struct PageCase {
  const char* name;
  std::string_view page;
  // How many times the key, language and system placeholders must occur in the page.
  std::size_t keys, langs, oses;
};

TEST(Pages, AreSelfContainedWithTheirPlaceholders) {
  const PageCase cases[] = {
      {"desktop", pages::desktop_page(), 5, 1, 1},
      {"phone", pages::phone_page(), 3, 0, 1},
  };
  // Built here from the source tables and compared with the constant inside both pages, so a page
  // embedded with older tables fails.
  const std::string i18n = i18n_json(shipped("en"), shipped("ko"));
  for (const auto& c : cases) {
    EXPECT_EQ(c.page.substr(0, 15), "<!doctype html>") << c.name;
    EXPECT_EQ(count(c.page, "<style"), 1u) << c.name;
    EXPECT_EQ(count(c.page, "</style>"), 1u) << c.name;
    EXPECT_EQ(count(c.page, "<script"), 1u) << c.name;
    EXPECT_EQ(count(c.page, "</script>"), 1u) << c.name;
    EXPECT_EQ(count(c.page, "<script src"), 0u) << c.name;
    EXPECT_EQ(count(c.page, "stylesheet"), 0u) << c.name;
    EXPECT_EQ(count(c.page, "%%QUILLMAR_KEY%%"), c.keys) << c.name;
    EXPECT_EQ(count(c.page, "%%QUILLMAR_LANG%%"), c.langs) << c.name;
    EXPECT_EQ(count(c.page, "%%QUILLMAR_OS%%"), c.oses) << c.name;
    // The sum catches a placeholder of another name: the desktop page must hold 5 + 1 + 1 = 7 with
    // this prefix and the phone page 3 + 0 + 1 = 4.
    EXPECT_EQ(count(c.page, "%%QUILLMAR_"), c.keys + c.langs + c.oses) << c.name;
    EXPECT_EQ(count(c.page, "@@"), 0u) << c.name;
    EXPECT_EQ(i18n_of(c.page), i18n) << c.name;
  }
  EXPECT_NE(pages::phone_page().find("const KEEP_AWAKE_MP4 = \"data:video/mp4;base64,AAAA"), std::string_view::npos);
  EXPECT_NE(pages::phone_page().find("const KEEP_AWAKE_WEBM = \"data:video/webm;base64,GkXf"), std::string_view::npos);
}

TEST(Assets, FontsAreWoff2ByExactName) {
  for (const char* name : {"plex-sans-400.woff2", "plex-sans-500.woff2", "plex-mono-400.woff2", "plex-mono-500.woff2"}) {
    auto f = pages::font(name);
    ASSERT_TRUE(f) << name;
    // The signature that opens a WOFF2 file.
    EXPECT_EQ(f->substr(0, 4), "wOF2") << name;
    EXPECT_GT(f->size(), 5000u) << name;
  }
  // Another extension, another case and an empty name each give no font.
  EXPECT_FALSE(pages::font("plex-sans-400.woff"));
  EXPECT_FALSE(pages::font("PLEX-SANS-400.woff2"));
  EXPECT_FALSE(pages::font(""));
}

TEST(Assets, IconsAreSquareRgbPngs) {
  auto be32 = [](std::string_view s, std::size_t at) {
    // PNG numbers are big-endian. The casts keep bytes from 0x80 up from being sign-extended where
    // char is signed, which would spoil the bits above them.
    return (static_cast<unsigned char>(s[at]) << 24) | (static_cast<unsigned char>(s[at + 1]) << 16) |
           (static_cast<unsigned char>(s[at + 2]) << 8) | static_cast<unsigned char>(s[at + 3]);
  };
  for (unsigned size : {180u, 192u, 512u}) {
    auto png = pages::icon(std::to_string(size) + ".png");
    ASSERT_TRUE(png) << size;
    // 8 bytes of signature and 25 of the IHDR chunk (length 4, type 4, data 13, checksum 4) make
    // 33, so the fixed offsets below stay inside the data.
    ASSERT_GT(png->size(), 33u);
    EXPECT_EQ(png->substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png->substr(12, 4), "IHDR");
    EXPECT_EQ(be32(*png, 16), size);
    EXPECT_EQ(be32(*png, 20), size);
    EXPECT_EQ(static_cast<unsigned char>((*png)[24]), 8) << "bit depth";
    EXPECT_EQ(static_cast<unsigned char>((*png)[25]), 2) << "colour type RGB";
  }
  // Names match by case, and a size that is not shipped gives nothing.
  EXPECT_FALSE(pages::icon("180.PNG"));
  EXPECT_FALSE(pages::icon("64.png"));
}
