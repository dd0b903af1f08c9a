#include "server/auth.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "lang/lang.h"
#include "rt/files.h"
#include "rt/logging.h"
#include "rt/text.h"
#include "server/reply.h"
#include "server/target.h"
#include "settings/settings.h"

namespace server::auth {

namespace {

constexpr std::string_view TARGET = "quillmar::server::auth";
constexpr std::string_view KEY_FILE = "access_key";
// A key is 64 characters; anything much longer is not one.
constexpr std::uint64_t KEY_FILE_LIMIT = 4096;

struct KeyStore {
  std::shared_mutex mu;
  std::string key;
};
// The current key, read on every guarded request.
KeyStore KEY;

constexpr lang::Texts HOST_TEXT = {"Host ヘッダーが不正です", "Invalid Host header", "Host 헤더가 올바르지 않습니다"};
constexpr lang::Texts KEY_TEXT = {
    "接続キーが違います。PC の Quillmar に表示されている QR コードを読み取り直してください",
    "The connection key is wrong. Scan the QR code shown in Quillmar on your PC again",
    "연결 키가 다릅니다. PC의 Quillmar에 표시된 QR 코드를 다시 스캔해 주세요"};
constexpr lang::Texts DESKTOP_TEXT = {"この画面は PC 本体からのみ開けます",
                                      "This page can only be opened on the PC itself",
                                      "이 화면은 PC 본체에서만 열 수 있습니다"};

bool is_key_text(std::string_view s) {
  if (s.size() != 32) {
    return false;
  }
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) {
      return false;
    }
  }
  return true;
}

bool is_ip_literal(std::string_view host) {
  if (parse_ipv4_strict(host)) {
    return true;
  }
  if (host.find(':') == std::string_view::npos || host.size() >= INET6_ADDRSTRLEN) {
    return false;
  }
  std::string z(host);
  in6_addr a{};
  return ::inet_pton(AF_INET6, z.c_str(), &a) == 1;
}

// The host part of a Host value: the text in brackets, or before the last
// ":"; what follows it may only be ":" and the port's digits.
std::optional<std::string_view> host_part(std::string_view value) {
  std::string_view host;
  std::string_view rest;
  if (!value.empty() && value.front() == '[') {
    auto close = value.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    host = value.substr(1, close - 1);
    rest = value.substr(close + 1);
  } else {
    auto colon = value.rfind(':');
    host = value.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
  }
  if (!rest.empty()) {
    auto port = rest.substr(1);
    bool digits = rest.front() == ':' && !port.empty() && port.size() <= 5 &&
                  std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) {
      return std::nullopt;
    }
  }
  return host;
}

// This computer's own names: its host name and, for the local network's
// multicast DNS, the first label of it with ".local". A page on another
// name (DNS rebinding) is not ours.
bool is_own_name(std::string_view host) {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0 || buf[0] == '\0') {
    return false;
  }
  const std::string name = rt::ascii_lower(buf.data());
  const std::string asked = rt::ascii_lower(host);
  return asked == name || asked == name.substr(0, name.find('.')) + ".local";
}

bool host_allowed(std::string_view value) {
  auto host = host_part(value);
  if (!host) {
    return false;
  }
  return rt::ascii_lower(*host) == "localhost" || is_ip_literal(*host) || is_own_name(*host);
}

// A browser opening a page (not a script's call, not a WebSocket).
bool opens_a_page(const http::request_header<>& head) {
  auto accept = head.find(http::field::accept);
  return accept != head.end() && rt::ascii_lower(accept->value()).find("text/html") != std::string::npos;
}

// The refusal as a phone's browser shows it: readable at the phone's size,
// in its language, saying what to do.
Response refusal_page(std::string_view text, lang::Lang language) {
  auto page = fmt::format(R"(<!DOCTYPE html>
<html lang="{}">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Quillmar</title>
<style>
body {{ margin: 0; min-height: 100vh; display: flex; align-items: center; justify-content: center;
  background: #111; color: #eee; font: 18px/1.6 system-ui, sans-serif; }}
main {{ max-width: 32em; padding: 24px; }}
h1 {{ font-size: 22px; margin: 0 0 12px; }}
</style>
</head>
<body>
<main><h1>Quillmar</h1><p id="refusal">{}</p></main>
</body>
</html>
)",
                          lang::code(language), text);
  auto r = bytes_reply(http::status::forbidden, "text/html; charset=utf-8", std::move(page));
  r.set("content-security-policy", "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'");
  r.set("referrer-policy", NO_REFERRER);
  return r;
}

// The key a request carries: header, then query, then an /ext-ui/ path.
std::optional<std::string_view> key_candidate(const http::request_header<>& head, const Target& t) {
  if (auto it = head.find("x-quillmar-key"); it != head.end() && visible_ascii(it->value())) {
    return it->value();
  }
  if (t.query) {
    std::string_view q = *t.query;
    while (true) {
      auto amp = q.find('&');
      std::string_view piece = q.substr(0, amp);
      auto eq = piece.find('=');
      if (eq != std::string_view::npos && piece.substr(0, eq) == "key") {
        return piece.substr(eq + 1);
      }
      if (amp == std::string_view::npos) {
        break;
      }
      q.remove_prefix(amp + 1);
    }
  }
  constexpr std::string_view ext_ui = "/ext-ui/";
  if (t.path.starts_with(ext_ui)) {
    auto rest = t.path.substr(ext_ui.size());
    return rest.substr(0, rest.find('/'));
  }
  return std::nullopt;
}

}  // namespace

std::string current_key() {
  std::shared_lock lk(KEY.mu);
  return KEY.key;
}

void install_key(std::string key) {
  std::unique_lock lk(KEY.mu);
  KEY.key = std::move(key);
}

std::string new_key() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // Without a secure random source there is no key worth handing out.
    throw std::runtime_error("no secure random source for the access key");
  }
  return rt::hex(bytes);
}

rt::Result<void> save_key(std::string_view key) {
  auto dir = settings::config_dir();
  if (!dir) {
    return {};
  }
  auto path = *dir / KEY_FILE;
  rt::Result<void> r = rt::create_private_dirs(*dir);
  if (r) {
    r = rt::write_file_atomic(path, key, 0600);
  }
  if (!r) {
    qlog::warn(TARGET, "接続キーを保存できませんでした（{}）: {}", path.string(), r.error().chain());
  }
  return r;
}

std::string load_or_create_key() {
  std::string key;
  if (auto dir = settings::config_dir()) {
    if (auto text = rt::read_file(*dir / KEY_FILE, KEY_FILE_LIMIT)) {
      auto trimmed = rt::trim(*text);
      if (is_key_text(trimmed)) {
        key = rt::ascii_lower(trimmed);
      }
    }
  }
  if (key.empty()) {
    key = new_key();
    (void)save_key(key);  // a failure is logged; the key in memory still works
  }
  install_key(key);
  return key;
}

rt::Result<void> regenerate_key() {
  auto key = new_key();
  // A key that could not be saved would be replaced by the old one at the next
  // start: the old one stays in use, and nobody is disconnected.
  if (auto saved = save_key(key); !saved) {
    return saved;
  }
  install_key(std::move(key));
  key_epoch().modify([](std::uint64_t& v) { ++v; });
  return {};
}

rt::Watch<std::uint64_t>& key_epoch() {
  static rt::Watch<std::uint64_t> epoch{0};
  return epoch;
}

bool keys_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool is_loopback(const Peer& peer) {
  auto addr = peer.address();
  if (addr.is_v4()) {
    return (addr.to_v4().to_uint() >> 24) == 127;
  }
  auto v6 = addr.to_v6();
  if (v6.is_loopback()) {
    return true;
  }
  if (v6.is_v4_mapped()) {
    return (asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_uint() >> 24) == 127;
  }
  return false;
}

Response deny(std::string_view text) { return text_reply(http::status::forbidden, text); }

std::optional<Response> guard(const Peer& peer, const http::request_header<>& head) {
  lang::Lang language = lang::Lang::En;
  if (auto it = head.find(http::field::accept_language); it != head.end() && visible_ascii(it->value())) {
    language = lang::from_accept_language(it->value());
  }
  // A browser is shown what to do; a script gets the short reason.
  auto refuse = [&](const lang::Texts& text, const lang::Texts& on_a_page) {
    return opens_a_page(head) ? refusal_page(lang::pick(on_a_page, language), language)
                              : deny(lang::pick(text, language));
  };
  auto host = head.find(http::field::host);
  if (host == head.end() || !visible_ascii(host->value()) || !host_allowed(host->value())) {
    return refuse(HOST_TEXT, KEY_TEXT);
  }
  Target t = split_target(head.target());
  // The one public file: browsers ask for it on their own, without the key.
  if (t.path == "/favicon.ico") {
    return std::nullopt;
  }
  if (t.path == "/") {
    if (is_loopback(peer)) {
      return std::nullopt;
    }
    return refuse(DESKTOP_TEXT, DESKTOP_TEXT);
  }
  if (!shows_key(head)) {
    return refuse(KEY_TEXT, KEY_TEXT);
  }
  return std::nullopt;
}

bool shows_key(const http::request_header<>& head) {
  auto candidate = key_candidate(head, split_target(head.target()));
  return candidate && keys_equal(*candidate, current_key());
}

bool same_origin(const http::request_header<>& head) {
  auto origin = head.find(http::field::origin);
  if (origin == head.end()) {
    return true;  // not a browser's page: a program of its own
  }
  auto host = head.find(http::field::host);
  if (host == head.end()) {
    return false;
  }
  const std::string o = rt::ascii_lower(origin->value());
  const std::string h = rt::ascii_lower(host->value());
  return o == "http://" + h || o == "https://" + h;
}

}  // namespace server::auth
