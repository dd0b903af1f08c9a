#include "transfer/names.h"

#include <array>
#include <cstdint>

#include "rt/text.h"

namespace transfer {

namespace {

// One decoded character of valid UTF-8 text and its length in bytes.
struct Char {
  char32_t cp = 0;
  std::size_t len = 0;
};

Char decode(std::string_view s, std::size_t at) {
  auto c = static_cast<unsigned char>(s[at]);
  if (c < 0x80) {
    return {c, 1};
  }
  const std::size_t n = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
  char32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3F);
  }
  return {cp, n};
}

std::vector<Char> chars_of(std::string_view s) {
  std::vector<Char> out;
  for (std::size_t i = 0; i < s.size();) {
    auto c = decode(s, i);
    out.push_back(c);
    i += c.len;
  }
  return out;
}

bool control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Unicode White_Space.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Without white space and dots at both ends.
std::string_view trim_name(std::string_view s) {
  auto trimmed = [](char32_t c) { return c == '.' || white_space(c); };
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

// The first `n` characters of valid UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < n && at < s.size(); ++i) {
    at += decode(s, at).len;
  }
  return s.substr(0, at);
}

std::size_t char_count(std::string_view s) { return chars_of(s).size(); }

bool reserved_device(std::string_view name) {
  auto base = name.substr(0, name.find('.'));
  auto chars = chars_of(base);
  std::size_t end = base.size();
  while (!chars.empty() && white_space(chars.back().cp)) {
    end -= chars.back().len;
    chars.pop_back();
  }
  std::string upper(base.substr(0, end));
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") {
    return true;
  }
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  if (rt::valid_utf8(bytes)) {
    return std::string(bytes);
  }
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // The longest valid sequence starting here, else one replaced byte.
    std::size_t n = 0;
    for (std::size_t k = 1; k <= 4 && i + k <= bytes.size(); ++k) {
      if (rt::valid_utf8(bytes.substr(i, k))) {
        n = k;
        break;
      }
    }
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string safe_file_name(std::string_view raw) {
  static constexpr std::u32string_view forbidden = U"/\\<>:|?*\"";
  const std::string text = lossy_utf8(raw);
  std::string cleaned;
  for (std::size_t i = 0; i < text.size();) {
    auto c = decode(text, i);
    if (control(c.cp) || forbidden.find(c.cp) != std::u32string_view::npos) {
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
  ext = first_chars(ext, 20);
  stem = first_chars(stem, 120 - char_count(ext));
  while (!stem.empty() && stem.size() + ext.size() > 200) {
    auto chars = chars_of(stem);
    stem.remove_suffix(chars.back().len);
  }
  stem = trim_name(stem);
  std::string joined = std::string(stem) + std::string(ext);
  std::string out(trim_name(joined));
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
  if (!rt::valid_utf8(part)) {
    return false;
  }
  for (std::size_t i = 0; i < part.size();) {
    auto c = decode(part, i);
    if (c.cp == ':' || c.cp == '\\' || control(c.cp)) {
      return false;
    }
    i += c.len;
  }
  return true;
}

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
  if (folder && !out.empty()) {
    out += '/';
  }
  return out;
}

}  // namespace transfer
