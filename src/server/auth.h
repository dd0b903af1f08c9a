#pragma once
// The access key and the request guard. The key lives in one process-wide
// store; regenerating it bumps the key epoch, which long-lived connections
// ("/ws" phones, "/stream") watch to end themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rt/error.h"
#include "rt/watch.h"
#include "server/routes.h"

namespace server::auth {

// A copy of the current key (32 lowercase hexadecimal characters; empty
// before start-up has loaded one).
std::string current_key();
// Replaces the current key.
void install_key(std::string key);

// 16 random bytes as 32 lowercase hexadecimal characters.
std::string new_key();
// Writes the key to `access_key` in the configuration folder (0600, through a
// temporary file). Without a configuration folder nothing is written and it
// succeeds. Failures are logged and returned.
rt::Result<void> save_key(std::string_view key);
// Start-up: the saved key when the file holds one, else a new one (saved).
// Installs the key and returns it. Blocking.
std::string load_or_create_key();
// Makes, saves and installs a new key, then bumps the key epoch. When saving
// fails (the error says why) the old key stays in use. Blocking.
rt::Result<void> regenerate_key();

// The process-wide key epoch: +1 on every regeneration. Subscribe to see changes.
rt::Watch<std::uint64_t>& key_epoch();

// Byte comparison whose time does not depend on where the texts differ.
bool keys_equal(std::string_view a, std::string_view b);

// True for 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool is_loopback(const Peer& peer);

// 403 with a plain-text body.
Response deny(std::string_view text);

// The guard in front of every route and the 404 fallback: nothing when the
// request may go on, else the refusal to send (a page for a browser that
// opens one, else plain text). Reads only the head. The Host must be
// "localhost", an IP address or this computer's own name.
std::optional<Response> guard(const Peer& peer, const http::request_header<>& head);

// Whether the request carries the current key.
bool shows_key(const http::request_header<>& head);

// Whether a browser's request comes from a page of this server: its Origin
// names the Host it was sent to. A request without Origin is no page's.
bool same_origin(const http::request_header<>& head);

}  // namespace server::auth
