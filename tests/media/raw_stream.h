/*
 * Sends one GET from the constructor, then takes the reply apart in a single buffer. more()
 * appends whatever recv gives, read_until() and fill() call it until a mark or a byte count is
 * there, and chunk() cuts one whole chunk off the front. picture() builds on chunk(); the opening
 * boundary comes as a chunk of its own, so take that with chunk() first.
 */
#pragma once
// "/stream" read with plain sockets, as a phone's browser receives it: the
// response head, then one HTTP chunk at a time. Every read gives up after its
// time-out.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "rt/fd.h"
#include "server/media_routes.h"

namespace mediatest {

using namespace std::chrono_literals;

class RawStream {
 public:
  RawStream(std::uint16_t port, const std::string& target) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect failed");
    }
    timeout(10s);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    ::send(fd_.get(), req.data(), req.size(), MSG_NOSIGNAL);
    auto end = read_until("\r\n\r\n");
    // If no full head arrives in time, head stays empty and nothing is thrown.
    if (end) {
      head = buf_.substr(0, *end);
      // Body bytes that came in with the head stay in buf_ for the first chunk().
      buf_.erase(0, *end + 4);
    }
  }
  RawStream(const RawStream&) = delete;
  RawStream& operator=(const RawStream&) = delete;

  void timeout(std::chrono::milliseconds d) {
    // 1500 ms becomes 1 s and 500000 us. A zero timeval would make recv wait without limit.
    timeval tv{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>((d.count() % 1000) * 1000)};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  enum class Got { Chunk, Last, TimedOut, Closed };
  // The next chunk's payload into `out`.
  Got chunk(std::string& out) {
    auto line = read_until("\r\n");
    if (!line) {
      return closed_ ? Got::Closed : Got::TimedOut;
    }
    std::size_t size = std::stoul(buf_.substr(0, *line), nullptr, 16);
    // Size line, CRLF, payload, CRLF: for "1a" that is 2 + 2 + 26 + 2 = 32 bytes. Nothing is
    // erased before all of them are here, so a call that timed out can be repeated without losing
    // its place.
    if (!fill(*line + 2 + size + 2)) {
      return closed_ ? Got::Closed : Got::TimedOut;
    }
    out = buf_.substr(*line + 2, size);
    buf_.erase(0, *line + 2 + size + 2);
    return size == 0 ? Got::Last : Got::Chunk;
  }
  // The next picture of the stream (its chunk without the separator).
  std::optional<std::string> picture() {
    std::string c;
    // A chunk that fails this test has already been taken from the buffer.
    if (chunk(c) != Got::Chunk || c.size() < server::PART_SEPARATOR.size() ||
        c.compare(c.size() - server::PART_SEPARATOR.size(), std::string::npos, server::PART_SEPARATOR) != 0) {
      return std::nullopt;
    }
    c.resize(c.size() - server::PART_SEPARATOR.size());
    return c;
  }
  // Asks the socket, not buf_, and swallows a byte if one comes, so call it only after Last.
  bool at_eof() {
    char b;
    return ::recv(fd_.get(), &b, 1, 0) == 0;
  }

  std::string head;

 private:
  // Gives the mark's offset in buf_ and removes nothing; the caller erases.
  std::optional<std::size_t> read_until(std::string_view mark) {
    for (;;) {
      if (auto p = buf_.find(mark); p != std::string::npos) {
        return p;
      }
      if (!more()) {
        return std::nullopt;
      }
    }
  }
  bool fill(std::size_t n) {
    while (buf_.size() < n) {
      if (!more()) {
        return false;
      }
    }
    return true;
  }
  bool more() {
    std::array<char, 65536> tmp;
    auto n = ::recv(fd_.get(), tmp.data(), tmp.size(), 0);
    if (n == 0) {
      closed_ = true;
    }
    if (n <= 0) {
      return false;
    }
    buf_.append(tmp.data(), static_cast<std::size_t>(n));
    return true;
  }

  rt::Fd fd_;
  std::string buf_;
  bool closed_ = false;
};

}  // namespace mediatest
