#include "hub/session.h"

#include <chrono>
#include <exception>

#include "logging.h"
#include "rtc/rtc.h"

namespace hub {

namespace {

constexpr std::string_view TARGET = "quillmar::hub";
// How long the end of a session waits for its writer to flush what is queued
// before it cuts the socket, and then for both tasks to notice.
constexpr auto FLUSH_LIMIT = std::chrono::seconds(10);
constexpr auto TASK_END_LIMIT = std::chrono::seconds(5);

rt::Task<void> writer_loop(Transport t, rt::Receiver<WsMessage> queue) {
  for (;;) {
    auto m = co_await queue.recv();
    if (!m) {
      co_return;  // every sending end is gone and nothing is left
    }
    if (!co_await t.write(*m) || m->is_close()) {
      co_return;  // nothing can follow a failed send or a close
    }
  }
}

rt::Task<void> reader_loop(Transport t, rt::Sender<Incoming> incoming) {
  for (;;) {
    auto m = co_await t.read();
    if (!m) {
      co_return;  // dropping `incoming` tells the session the peer is gone
    }
    if (!m->text) {
      continue;  // binary messages mean nothing here
    }
    if (!co_await incoming.send(std::move(*m))) {
      co_return;
    }
  }
}

struct LiveCount {
  std::atomic<std::size_t>& n;
  explicit LiveCount(std::atomic<std::size_t>& c) : n(c) { n.fetch_add(1, std::memory_order_relaxed); }
  ~LiveCount() { n.fetch_sub(1, std::memory_order_relaxed); }
  LiveCount(const LiveCount&) = delete;
  LiveCount& operator=(const LiveCount&) = delete;
};

}  // namespace

rt::Task<void> Hub::on_disconnect(Conn& conn) {
  auto st = co_await state.lock();
  if (conn.role == Role::Host) {
    st->desktop.reset();
    co_return;
  }
  if (conn.role != Role::Mobile) {
    co_return;
  }
  if (conn.phone_id) {
    st->clients.erase(*conn.phone_id);
    if (st->desktop) {
      send(*st->desktop, rt::Json{{"id", *conn.phone_id}, {"type", "mobile-left"}});
    }
  }
  if (st->clients.empty()) {
    st->rotated = false;
    st->mobile_w = 0;
    st->mobile_h = 0;
  }
  st.unlock();
  release_held();
  if (conn.phone_id) {
    if (rtc) {
      co_await rtc->close(*conn.phone_id);
    }
    ext.emit(ext::ExtEvent::mobile_left(*conn.phone_id));
  }
}

rt::Task<void> handle_connection(std::shared_ptr<Hub> hub, Transport transport,
                                 rt::WatchReceiver<std::uint64_t> epoch, bool loopback) {
  LiveCount live(hub->live_connections);
  auto [tx, queue] = rt::unbounded<WsMessage>();
  auto writer = rt::spawn_joinable(transport.ex, writer_loop(transport, std::move(queue)), "ws writer");
  // One message read ahead at most: the peer waits while a message is handled.
  auto [incoming_tx, incoming] = rt::bounded<Incoming>(1);
  auto reader = rt::spawn_joinable(transport.ex, reader_loop(transport, std::move(incoming_tx)), "ws reader");

  Conn conn{std::move(tx), Role::None, std::nullopt, loopback};
  bool epoch_open = true;
  for (;;) {
    // A key change ends phones, and every connection from another machine
    // whatever it registered as; the desktop page stays.
    bool watch_key = epoch_open && (!loopback || conn.role == Role::Mobile);
    std::optional<Incoming> item;
    if (watch_key) {
      using namespace asio::experimental::awaitable_operators;
      auto r = co_await (incoming.recv() || epoch.wait_changed());
      if (r.index() == 1) {
        if (std::get<1>(r)) {
          conn.tx.send_now(WsMessage{});
          break;
        }
        epoch_open = false;  // no more changes can come
        continue;
      }
      item = std::move(std::get<0>(r));
    } else {
      item = co_await incoming.recv();
    }
    if (!item) {
      break;
    }
    auto msg = rt::parse_or_discarded(item->data);
    if (msg.is_discarded()) {
      continue;
    }
    try {
      co_await hub->dispatch(conn, std::move(msg));
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) {
        throw;  // the runtime is going away
      }
      qlog::warn(TARGET, "ws: message handling failed: {}", e.what());
    } catch (const std::exception& e) {
      qlog::warn(TARGET, "ws: message handling failed: {}", e.what());
    }
  }

  co_await hub->on_disconnect(conn);
  conn.tx.reset();
  incoming.close();
  bool flushed = co_await writer.join(FLUSH_LIMIT);
  co_await asio::co_spawn(transport.ex, transport.shutdown(), asio::use_awaitable);
  bool ended = (flushed || co_await writer.join(TASK_END_LIMIT)) && co_await reader.join(TASK_END_LIMIT);
  if (!ended) {
    qlog::warn(TARGET, "ws: connection tasks did not end in time");
  }
}

}  // namespace hub
