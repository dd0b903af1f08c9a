#pragma once
// One "/ws" connection: a reader, a writer task draining the outgoing queue,
// the key-epoch watch, and the hub's clean-up when it ends. The socket is
// reached only through `Transport`, so the session runs over a Beast
// WebSocket in the server and over in-memory queues in tests.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "hub/hub.h"
#include "rt/runtime.h"
#include "rt/watch.h"

namespace hub {

// An incoming data message; control frames never reach the session.
struct Incoming {
  bool text = true;  // false: a binary message
  std::string data;
};

// The socket seen from the session. `read`, `write` and `shutdown` all run on
// `ex` (a strand), one read and one write at a time.
struct Transport {
  rt::Executor ex;
  // The next data message; nothing once the peer closed or reading failed.
  std::function<rt::Task<std::optional<Incoming>>()> read;
  // Sends one message (a close message starts the closing handshake); false
  // when the send failed.
  std::function<rt::Task<bool>(const WsMessage&)> write;
  // Ends the connection at once (a read in progress then fails).
  std::function<rt::Task<void>()> shutdown;
  // Ends a connection whose peer stopped reading: what waits unsent is
  // dropped, not left for the system to trickle out for minutes. Without
  // it, `shutdown`.
  std::function<rt::Task<void>()> abort;
};

// What a page that stops reading may cost before its connection is closed,
// like one that went away (pages reconnect).
struct SessionLimits {
  // Bytes of messages waiting for one connection.
  std::size_t queued_bytes = std::size_t{32} << 20;
  // How long one message may take to be written.
  std::chrono::milliseconds write_time = std::chrono::seconds(20);
};

// The session body: returns when the connection is over and the hub has been
// cleaned up. `epoch` was subscribed when the connection started; `loopback`
// tells whether the peer is this machine.
rt::Task<void> handle_connection(std::shared_ptr<Hub> hub, Transport transport,
                                 rt::WatchReceiver<std::uint64_t> epoch, bool loopback, SessionLimits limits = {});

}  // namespace hub
