/*
 * Checks how a language is chosen from an Accept-Language header or from environment variables,
 * with English when nothing fits, and how languages map to codes.
 */
#include <gtest/gtest.h>

#include <map>

#include "lang/lang.h"

using lang::Lang;

TEST(Lang, AcceptLanguageTable) {
  // The highest q among the known languages wins: fr is passed over and ko at 0.8 beats en at 0.7.
  // Equal weights go to the first listed, a missing q outranks 0.5, and q=0 rules a language out.
  struct Case {
    const char* header;
    Lang want;
  } cases[] = {
      {"fr-FR,fr;q=0.9,ko;q=0.8,en;q=0.7", Lang::Ko},
      {"en;q=0.5,ja;q=0.5", Lang::En},
      {"en;q=0.5,ja", Lang::Ja},
      {"ja;q=0,en", Lang::En},
      {"ja;q=abc", Lang::Ja},
      {"JA-jp", Lang::Ja},
      {"*", Lang::En},
      {"", Lang::En},
      {" ko_KR ; q=0.3 , de", Lang::Ko},
      {"de;q=1,fr", Lang::En},
      {"ja;foo=1;q=0.1,ko;q=0.2", Lang::Ko},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lang::from_accept_language(c.header), c.want) << c.header;
  }
}

TEST(Lang, EnvironmentTable) {
  using Env = std::map<std::string, std::string>;
  // A non-blank QUILLMAR_LANG decides alone, so "fr" gives English despite a Japanese LANG.
  // LANGUAGE is a list tried in turn, ahead of LANG. C in LC_ALL leaves the choice to LC_MESSAGES.
  struct Case {
    Env env;
    Lang want;
  } cases[] = {
      {{{"QUILLMAR_LANG", "ko_KR"}}, Lang::Ko},
      {{{"QUILLMAR_LANG", "fr"}, {"LANG", "ja_JP.UTF-8"}}, Lang::En},
      {{{"QUILLMAR_LANG", "   "}, {"LANG", "ja_JP.UTF-8"}}, Lang::Ja},
      {{{"LANGUAGE", "de:ja"}}, Lang::Ja},
      {{{"LANGUAGE", "de"}}, Lang::En},
      {{{"LANGUAGE", "fr:ko"}, {"LANG", "ja_JP.UTF-8"}}, Lang::Ko},
      {{{"LC_ALL", "C"}, {"LC_MESSAGES", "ko_KR.UTF-8@euro"}}, Lang::Ko},
      {{{"LC_ALL", "POSIX"}, {"LANG", "C.UTF-8"}}, Lang::En},
      {{{"LANG", "ja_JP.eucJP"}}, Lang::Ja},
      {{}, Lang::En},
  };
  for (const auto& c : cases) {
    // Null stands for an unset variable, as with getenv.
    auto get = [&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(lang::from_environment(get), c.want);
  }
}

TEST(Lang, Codes) {
  EXPECT_EQ(lang::code(Lang::Ja), "ja");
  EXPECT_EQ(lang::code(Lang::En), "en");
  EXPECT_EQ(lang::code(Lang::Ko), "ko");
  EXPECT_EQ(lang::primary_code("  EN-us "), "en");
}
