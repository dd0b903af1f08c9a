#pragma once
// The three languages of every user text, in the index order of the text
// tables: Japanese first (the source language), then English and Korean.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lang {

enum class Lang { Ja = 0, En = 1, Ko = 2 };

std::string_view code(Lang l);  // "ja", "en", "ko"

// The primary code of a tag: trimmed, cut at the first "-" or "_", lowercased.
std::string primary_code(std::string_view tag);

// The first tag (in order) whose primary code is ja, ko or en.
std::optional<Lang> first_supported(const std::vector<std::string>& tags);

// The browser's choice from an Accept-Language header; English by default.
Lang from_accept_language(std::string_view header);

// The desktop's language from the environment: QUILLMAR_LANG, then the locale
// variables LANGUAGE (a ":" list), LC_ALL, LC_MESSAGES and LANG, with codesets
// and modifiers stripped and C/POSIX skipped. `getenv` is injectable for tests.
Lang from_environment(const std::function<const char*(const char*)>& getenv);

// The process language: from_environment once, then the same answer.
Lang os();

// A text in each language, picked by `Lang`.
using Texts = std::array<std::string_view, 3>;
inline std::string_view pick(const Texts& t, Lang l) { return t[static_cast<std::size_t>(l)]; }

}  // namespace lang
