#pragma once
// The HTTP/1.1 listener and its connections: the head is read first and
// screened (guard, 404, 405, content type, length), only then the body within
// the route's limit. Keep-alive and pipelining; every read and write has its
// time-out, so a slow or silent client only holds its own connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "rt/error.h"
#include "server/router.h"

namespace server {

struct HttpLimits {
  std::chrono::steady_clock::duration idle = std::chrono::seconds(120);   // between requests
  std::chrono::steady_clock::duration head = std::chrono::seconds(10);    // from its first byte
  // A connection that has not shown the key sends each whole request head
  // within this, counted from its accept (then from the reply before).
  std::chrono::steady_clock::duration untrusted_head = std::chrono::seconds(10);
  // Connections from one address (but loopback) that have not shown the key.
  std::size_t untrusted_per_address = 64;
  // Descriptors kept for everything else: from this close to the open-file
  // limit on, a new connection closes the oldest that has not shown the key.
  std::size_t descriptor_reserve = 128;
  std::chrono::steady_clock::duration body = std::chrono::seconds(30);    // without progress
  std::chrono::steady_clock::duration write = std::chrono::seconds(30);   // one write
  std::chrono::steady_clock::duration stop = std::chrono::seconds(2);     // connections closing at stop
  // A WebSocket from which nothing came this long is over: a ping goes out
  // half way, and a page whose network dropped (which answers nothing, and
  // whose end no packet tells) lets go of its session, WebRTC peer included.
  std::chrono::steady_clock::duration ws_silence = std::chrono::seconds(15);
  std::uint32_t header_limit = 64 * 1024;
  // Bodies from this size on (a chunked one counts as its route's limit)
  // share one allowance across all connections: one of the largest (256 MiB)
  // and a few forwarded calls. A body that does not fit waits up to
  // `large_body_wait`, unread, and then gets 503.
  std::size_t large_body = 64 * 1024;
  std::size_t large_bodies = 320u << 20;
  std::chrono::steady_clock::duration large_body_wait = std::chrono::seconds(30);
};

// Raises the soft limit of open files to the hard one (a crowd of idle
// connections must not take all of 1,024); gives the limit now in force.
std::uint64_t raise_file_limit();

// A listening socket on `endpoint`; the error names the port and the system's reason.
rt::Result<tcp::acceptor> listen(const rt::Executor& ex, const tcp::endpoint& endpoint);

// Serves until cancelled (or the acceptor fails); then stops accepting, closes
// every connection and waits for them within `limits.stop`.
rt::Task<rt::Result<void>> serve(tcp::acceptor acceptor, std::shared_ptr<const RouteTable> table,
                                 HttpLimits limits = {});

}  // namespace server
