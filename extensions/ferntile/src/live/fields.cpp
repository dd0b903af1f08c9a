/*
 * Reads untrusted JSON and text without throwing on a wrong shape: a mismatch becomes an empty,
 * null or false result that callers test. A reply goes through parse_reply first, and the other
 * readers then pick values out of it.
 */
#include "live/fields.h"

#include "rt/json_strict.h"
#include "rt/text.h"

namespace ferntile::live {

std::string trimmed_field(const rt::Json& obj, const char* key) {
  return std::string(rt::trim_space(str_field(obj, key)));
}

std::optional<std::uint64_t> parse_count(const rt::Json& v) {
  if (!v.is_string()) {
    return std::nullopt;
  }
  std::string_view s = v.get_ref<const std::string&>();
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n cannot wrap: with n = 1844674407370955161 a next digit 5 just
    // fits the 64-bit maximum, while 6 lowers the limit to 1844674407370955160 and is refused.
    if (n > (UINT64_MAX - d) / 10) {
      return std::nullopt;
    }
    n = n * 10 + d;
  }
  return n;
}

bool openable_https(std::string_view uri) {
  constexpr std::string_view scheme = "https://";
  // The UTF-8 check comes before the decoding loop below, which thus sees valid text only.
  if (uri.substr(0, scheme.size()) != scheme || uri.size() == scheme.size() || !rt::valid_utf8(uri)) {
    return false;
  }
  for (char32_t cp : rt::decode_utf8(uri)) {
    if (rt::unicode_space(cp) || rt::unicode_control(cp)) {
      return false;
    }
  }
  return true;
}

rt::Json parse_reply(std::string_view body) {
  auto parsed = rt::parse_strict(body, {.max_depth = rt::PEER_DEPTH});
  if (!parsed) {
    return nullptr;
  }
  return std::move(parsed->value);
}

const rt::Json& first_of(const rt::Json& obj, const char* key) {
  // Static, so the returned reference stays valid when nothing is found; otherwise it points into
  // obj, which must outlive its use.
  static const rt::Json none;
  const rt::Json* arr = rt::member(obj, key);
  if (arr == nullptr || !arr->is_array() || arr->empty()) {
    return none;
  }
  return arr->front();
}

}  // namespace ferntile::live
