/*
 * Checks the rules for media files kept under names made from their content. A hash of the bytes
 * gives the name, a strict pattern tells such names from a user's own, and the same pattern finds
 * references in a parsed configuration or in damaged text. The last test covers the cleaning of
 * the file chooser's prompt.
 */
#include <gtest/gtest.h>

#include "files/media.h"

using namespace ferntile;
using files::MediaKind;

TEST(MediaNames, ManagedNameIsSixteenHexDigitsDotAndAnExtensionOfItsKind) {
  // The digits may be in either case but the extension only in lower case, and it must fit the
  // kind asked for. Fifteen or seventeen digits, a g among them or anything after the extension
  // make the name unmanaged.
  struct Case {
    const char* name;
    MediaKind kind;
    bool managed;
  } cases[] = {
      {"0123456789abcdef.png", MediaKind::Image, true},
      {"0123456789ABCDEF.jpeg", MediaKind::Image, true},
      {"0123456789abcdef.PNG", MediaKind::Image, false},
      {"0123456789abcdef.mp3", MediaKind::Image, false},
      {"0123456789abcdef.m4a", MediaKind::Sound, true},
      {"0123456789abcde.png", MediaKind::Image, false},
      {"0123456789abcdefa.png", MediaKind::Image, false},
      {"0123456789abcdeg.png", MediaKind::Image, false},
      {"photo.png", MediaKind::Image, false},
      {"0123456789abcdef.png.tmp", MediaKind::Image, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files::media_kind(c.name, c.kind), c.managed) << c.name;
  }
}

TEST(MediaNames, ContentNameIsFnv1aOfTheBytes) {
  // With no bytes the hash stays at FNV-1a's 64-bit starting value. The extension is not hashed,
  // and jpeg is written as jpg.
  EXPECT_EQ(files::content_name("", "png"), "cbf29ce484222325.png");
  EXPECT_EQ(files::content_name("a", "wav"), "af63dc4c8601ec8c.wav");
  EXPECT_EQ(files::content_name("a", "jpeg"), "af63dc4c8601ec8c.jpg");
}

TEST(MediaRefs, WalksEveryStringInOrderKeepingRepeats) {
  auto config = rt::Json::parse(R"({
    "b": ["img/0000000000000001.png", {"x": "sounds/0000000000000002.mp3"}],
    "a": "img/0000000000000001.png",
    "c": ["img/photo.png", "sounds/0000000000000003.png", "img/0000000000000004.gif.bak"]
  })");
  // Object keys are walked in sorted order, so "a" comes before "b" although the text has it last.
  // Nothing under "c" counts: no hash name, an image extension under sounds, and a trailing .bak.
  EXPECT_EQ(files::collect_media_refs(config),
            (std::vector<std::string>{"img/0000000000000001.png", "img/0000000000000001.png",
                                      "sounds/0000000000000002.mp3"}));
}

TEST(MediaRefs, FoundInTextThatIsNoLongerJson) {
  auto refs = files::media_refs_in_text(R"({"a": "img/00000000000000aa.jpeg", "b": sounds/00000000000000bb.wav, img/x.png)");
  EXPECT_EQ(refs, (std::vector<std::string>{"img/00000000000000aa.jpeg", "sounds/00000000000000bb.wav"}));
}

TEST(ChooserPrompt, DropsQuotesBackslashesAndControlsAndKeepsEightyCharacters) {
  EXPECT_EQ(files::sanitize_prompt("Pick \"the\" \\image\n", MediaKind::Image), "Pick the image");
  EXPECT_EQ(files::sanitize_prompt(std::string(100, 'x'), MediaKind::Image), std::string(80, 'x'));
  // The limit counts characters, not bytes: each of these takes three bytes in UTF-8, so the 80
  // kept are 240 bytes long.
  std::string kana;
  for (int i = 0; i < 90; ++i) kana += "あ";
  std::string eighty;
  for (int i = 0; i < 80; ++i) eighty += "あ";
  EXPECT_EQ(files::sanitize_prompt(kana, MediaKind::Sound), eighty);
  // When only dropped characters or blanks were given, the kind's default prompt is used.
  EXPECT_EQ(files::sanitize_prompt("\"\"\"", MediaKind::Image), "ボタンの画像を選ぶ");
  EXPECT_EQ(files::sanitize_prompt("  \t", MediaKind::Sound), "効果音を選ぶ");
  EXPECT_EQ(files::sanitize_prompt("a\xC2\x85z", MediaKind::Sound), "az");  // U+0085 is a control
}
