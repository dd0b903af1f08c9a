/*
 * Handles outside names in two ways: safe_file_name repairs whatever it gets into a usable name,
 * while acceptable_part and acceptable_parts change nothing and refuse. normalise_item rewrites
 * backup list items so that allowed() in restore.cpp can compare them with archive paths as plain
 * strings. The checks and cuts work on decoded characters, so a multi-byte character is never
 * split.
 */
#include "transfer/names.h"

#include <array>
#include <cstdint>

#include "rt/text.h"

namespace transfer {

namespace {

// The characters of UTF-8 text.
std::vector<rt::Utf8Char> chars_of(std::string_view s) {
  std::vector<rt::Utf8Char> out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = rt::decode_utf8_at(s, i);
    out.push_back(c);
    i += c.len;
  }
  return out;
}

// Without white space and dots at both ends.
std::string_view trim_name(std::string_view s) {
  auto trimmed = [](char32_t c) { return c == '.' || rt::unicode_space(c); };
  auto chars = chars_of(s);
  std::size_t first = 0;
  std::size_t begin = 0;
  while (first < chars.size() && trimmed(chars[first].cp)) {
    begin += chars[first].len;
    ++first;
  }
  std::size_t last = chars.size();
  std::size_t end = s.size();
  while (last > first && trimmed(chars[last - 1].cp)) {
    end -= chars[last - 1].len;
    --last;
  }
  return s.substr(begin, end - begin);
}

std::size_t char_count(std::string_view s) { return chars_of(s).size(); }

// Only the part before the first dot counts, without trailing white space, in any case: "nul
// .tar.gz" is reserved, and so is "com1.txt", but "COM10" is not.
bool reserved_device(std::string_view name) {
  auto base = name.substr(0, name.find('.'));
  auto chars = chars_of(base);
  std::size_t end = base.size();
  while (!chars.empty() && rt::unicode_space(chars.back().cp)) {
    end -= chars.back().len;
    chars.pop_back();
  }
  const std::string upper = rt::ascii_upper(base.substr(0, end));
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") {
    return true;
  }
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

}  // namespace

std::string safe_file_name(std::string_view raw) {
  static constexpr std::u32string_view forbidden = U"/\\<>:|?*\"";
  const std::string text = rt::utf8_lossy(raw);
  std::string cleaned;
  for (std::size_t i = 0; i < text.size();) {
    auto c = rt::decode_utf8_at(text, i);
    if (rt::unicode_control(c.cp) || forbidden.find(c.cp) != std::u32string_view::npos) {
      cleaned += '_';
    } else {
      cleaned.append(text, i, c.len);
    }
    i += c.len;
  }
  std::string_view name = trim_name(cleaned);
  std::string_view stem = name;
  std::string_view ext;
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  ext = rt::first_chars(ext, 20);
  // Cannot wrap below zero: the extension, dot included, was just cut to 20 characters, so the
  // stem may keep at least 100.
  stem = rt::first_chars(stem, 120 - char_count(ext));
  // The character limit does not bound the bytes. With ".txt", 100 three-byte characters make 304
  // bytes, and the stem shrinks to 65 characters, 199 bytes in all.
  while (!stem.empty() && stem.size() + ext.size() > 200) {
    auto chars = chars_of(stem);
    stem.remove_suffix(chars.back().len);
  }
  // Cutting can leave a space or dot at the new end, so the stem is trimmed again, and the joined
  // name after it for a cut extension.
  stem = trim_name(stem);
  std::string joined = std::string(stem) + std::string(ext);
  std::string out(trim_name(joined));
  // Reached by a name of nothing but dots and white space, such as "...".
  if (out.empty()) {
    return "download";
  }
  if (reserved_device(out)) {
    out.insert(0, "_");
  }
  return out;
}

bool acceptable_part(std::string_view part) {
  if (part.empty() || part == "." || part == "..") {
    return false;
  }
  // Must come before the loop, which decodes the part as UTF-8.
  if (!rt::valid_utf8(part)) {
    return false;
  }
  for (std::size_t i = 0; i < part.size();) {
    auto c = rt::decode_utf8_at(part, i);
    if (c.cp == ':' || c.cp == '\\' || rt::unicode_control(c.cp)) {
      return false;
    }
    i += c.len;
  }
  return true;
}

// Empty parts fail, so "", "/a", "a//b" and "a/" all give nothing. A result therefore holds at
// least one part, which stage_files relies on when it takes the last one as the file name.
std::optional<std::vector<std::string>> acceptable_parts(std::string_view rel) {
  std::vector<std::string> parts;
  for (;;) {
    auto slash = rel.find('/');
    auto part = rel.substr(0, slash);
    if (!acceptable_part(part)) {
      return std::nullopt;
    }
    parts.emplace_back(part);
    if (slash == std::string_view::npos) {
      return parts;
    }
    rel.remove_prefix(slash + 1);
  }
}

std::string normalise_item(std::string_view item) {
  const bool folder = item.ends_with('/');
  std::string out;
  for (;;) {
    auto slash = item.find('/');
    auto part = item.substr(0, slash);
    if (!part.empty() && part != ".") {
      if (!out.empty()) {
        out += '/';
      }
      out.append(part);
    }
    if (slash == std::string_view::npos) {
      break;
    }
    item.remove_prefix(slash + 1);
  }
  // "/" and "./" come out empty rather than as "/", and allowed() skips empty items. A ".." part
  // is kept here; acceptable_parts refuses it in the entry's path.
  if (folder && !out.empty()) {
    out += '/';
  }
  return out;
}

}  // namespace transfer
