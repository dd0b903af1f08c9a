#include "server/auth.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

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

bool host_allowed(std::string_view value) {
  std::string_view host;
  if (!value.empty() && value.front() == '[') {
    auto close = value.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    host = value.substr(1, close - 1);
  } else {
    auto colon = value.rfind(':');
    host = colon == std::string_view::npos ? value : value.substr(0, colon);
  }
  return rt::ascii_lower(host) == "localhost" || is_ip_literal(host);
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
  auto host = head.find(http::field::host);
  if (host == head.end() || !visible_ascii(host->value()) || !host_allowed(host->value())) {
    return deny(lang::pick(HOST_TEXT, language));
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
    return deny(lang::pick(DESKTOP_TEXT, language));
  }
  auto candidate = key_candidate(head, t);
  if (!candidate || !keys_equal(*candidate, current_key())) {
    return deny(lang::pick(KEY_TEXT, language));
  }
  return std::nullopt;
}

}  // namespace server::auth
