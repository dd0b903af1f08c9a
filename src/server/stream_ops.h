#pragma once
// What the HTTP connection and the WebSocket transport need of their stream
// besides reading and writing. The listener's beast::tcp_stream has a timer
// per operation and a socket under it; a stream without a clock (the tests'
// beast::test::stream) has no time-outs and closes itself.

#include <chrono>
#include <type_traits>

#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "server/routes.h"

namespace server::detail {

template <class Stream>
constexpr bool has_socket = std::is_same_v<Stream, beast::tcp_stream>;

template <class Stream>
void expires_after(Stream& s, std::chrono::steady_clock::duration d) {
  if constexpr (has_socket<Stream>) {
    s.expires_after(d);
  }
}

template <class Stream>
void expires_at(Stream& s, std::chrono::steady_clock::time_point t) {
  if constexpr (has_socket<Stream>) {
    s.expires_at(t);
  }
}

// Reads past the stream's timer: a wait for the client to go away has no end.
template <class Stream>
auto& untimed(Stream& s) {
  if constexpr (has_socket<Stream>) {
    return s.socket();
  } else {
    return s;
  }
}

template <class Stream>
void close_stream(Stream& s) {
  if constexpr (has_socket<Stream>) {
    beast::error_code ec;
    s.socket().shutdown(tcp::socket::shutdown_both, ec);
    s.close();
  } else {
    s.close();
  }
}

// Like close_stream, but the socket's unsent bytes are dropped (a reset).
template <class Stream>
void abort_stream(Stream& s) {
  if constexpr (has_socket<Stream>) {
    beast::error_code ec;
    s.socket().set_option(asio::socket_base::linger(true, 0), ec);
    s.close();
  } else {
    s.close();
  }
}

}  // namespace server::detail
