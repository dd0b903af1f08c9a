/*
 * Picks one of three languages from a browser header or from environment variables. Both routes
 * build a list of tags in order of preference and hand it to `first_supported`, which reduces each
 * tag to its primary code and takes the first match. English is the answer when nothing matches.
 */
#include "lang/lang.h"

#include "rt/text.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace lang {

namespace {

using rt::trim;

// Empty pieces are kept: "a,,b" gives three and an empty text gives one, so the result has at
// least one element and callers may read `[0]`.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) {
      return out;
    }
    start = pos + 1;
  }
}

// A weight as a float, like Rust's f32 parsing: digits, a dot, an exponent,
// "inf"/"nan". Nothing for other text.
std::optional<float> parse_weight(std::string_view s) {
  if (s.empty()) return std::nullopt;
  float v = 0;
  auto first = s.data();
  auto last = s.data() + s.size();
  // std::from_chars does not accept a leading plus sign.
  if (*first == '+') ++first;
  auto [p, ec] = std::from_chars(first, last, v);
  // The whole text must be used: "0.5x" stops at the x and is refused.
  if (ec != std::errc() || p != last) return std::nullopt;
  return v;
}

// A locale value such as "ko_KR.UTF-8@euro" reduced to its language part.
std::optional<std::string> locale_tag(std::string_view v) {
  v = trim(v);
  auto cut = v.find_first_of(".@");
  if (cut != std::string_view::npos) v = v.substr(0, cut);
  if (v.empty() || v == "C" || v == "POSIX") return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string_view code(Lang l) {
  switch (l) {
    case Lang::Ja: return "ja";
    case Lang::En: return "en";
    case Lang::Ko: return "ko";
  }
  return "en";
}

std::string primary_code(std::string_view tag) {
  tag = trim(tag);
  auto cut = tag.find_first_of("-_");
  if (cut != std::string_view::npos) tag = tag.substr(0, cut);
  std::string out(tag);
  // Only ASCII letters change, whatever the C locale is.
  std::transform(out.begin(), out.end(), out.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  return out;
}

std::optional<Lang> first_supported(const std::vector<std::string>& tags) {
  for (const auto& t : tags) {
    auto p = primary_code(t);
    if (p == "ja") return Lang::Ja;
    if (p == "ko") return Lang::Ko;
    if (p == "en") return Lang::En;
  }
  return std::nullopt;
}

Lang from_accept_language(std::string_view header) {
  struct Piece {
    std::string range;
    float weight;
    std::size_t index;
  };
  std::vector<Piece> pieces;
  auto parts = split(header, ',');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto params = split(parts[i], ';');
    auto range = trim(params[0]);
    float weight = 1.0f;
    for (std::size_t k = 1; k < params.size(); ++k) {
      auto p = trim(params[k]);
      if (p.substr(0, 2) == "q=") {
        // The first "q=" decides; a weight that can't be read counts as 1.
        weight = parse_weight(p.substr(2)).value_or(1.0f);
        break;
      }
    }
    // Written as a negation so that NaN, for which every comparison is false, is dropped along
    // with zero and negative weights. NaN would also break the ordering the sort relies on.
    if (range.empty() || !(weight > 0.0f)) continue;
    pieces.push_back({std::string(range), weight, i});
  }
  // Highest weight first (NaN was dropped above), then header order.
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.weight > b.weight; });
  // For "en;q=0.5, ko, ja;q=0.9" the order is now ko, ja, en, so the answer is Korean.
  std::vector<std::string> tags;
  for (auto& p : pieces) tags.push_back(p.range);
  return first_supported(tags).value_or(Lang::En);
}

Lang from_environment(const std::function<const char*(const char*)>& getenv) {
  if (const char* o = getenv("QUILLMAR_LANG")) {
    std::string_view v(o);
    // A value with text in it settles the matter, even an unsupported one: "fr" gives English
    // without a look at the locale variables. Blank or invalid UTF-8 text falls through to them.
    if (rt::valid_utf8(v) && !trim(v).empty()) {
      auto p = primary_code(v);
      return p == "ja" ? Lang::Ja : p == "ko" ? Lang::Ko : Lang::En;
    }
  }
  // Unsupported tags are passed over: LANGUAGE "fr:ko" with LANG "ja_JP.UTF-8" gives Korean.
  std::vector<std::string> tags;
  if (const char* l = getenv("LANGUAGE")) {
    for (auto part : split(l, ':')) {
      if (auto t = locale_tag(part)) tags.push_back(*t);
    }
  }
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* v = getenv(var)) {
      if (auto t = locale_tag(v)) tags.push_back(*t);
    }
  }
  return first_supported(tags).value_or(Lang::En);
}

Lang os() {
  // Initialised once, even with several threads calling; later changes to the environment are not
  // seen.
  static const Lang once = from_environment([](const char* n) { return std::getenv(n); });
  return once;
}

}  // namespace lang
