#include "hub/session.h"

#include <chrono>
#include <exception>

#include "hub/protocol/protocol.h"
#include "rt/json_strict.h"
#include "rt/logging.h"
#include "rtc/rtc.h"

namespace hub {

namespace {

constexpr std::string_view TARGET = "quillmar::hub";
// How long the end of a session waits for its writer to flush what is queued
// before it cuts the socket.
constexpr auto FLUSH_LIMIT = std::chrono::seconds(10);

std::size_t message_bytes(const WsMessage& m) { return m.text ? m.text->size() : 0; }

// Ends the connection from outside the writer: a read or write in progress
// then fails, which ends the session.
void cut(const Transport& t) { asio::co_spawn(t.ex, t.shutdown(), asio::detached); }
// The same for a peer that stopped reading.
void cut_stalled(const Transport& t) { asio::co_spawn(t.ex, t.abort ? t.abort() : t.shutdown(), asio::detached); }

rt::Task<void> writer_loop(Transport t, rt::Receiver<WsMessage> queue, SessionLimits limits) {
  asio::steady_timer watchdog(t.ex);
  for (;;) {
    auto m = co_await queue.recv();
    if (!m) {
      co_return;  // every sending end is gone and nothing is left, or too much waited
    }
    watchdog.expires_after(limits.write_time);
    watchdog.async_wait([t](boost::system::error_code ec) {
      if (!ec) {
        qlog::warn(TARGET, "ws: a message was not taken in time; closing the connection");
        cut_stalled(t);
      }
    });
    const bool sent = co_await t.write(*m);
    watchdog.cancel();
    if (!sent) {
      // Nothing can follow a failed send: end the connection, so a read that
      // waits for a page which stays silent ends too.
      co_await t.shutdown();
      co_return;
    }
    if (m->is_close()) {
      co_return;  // the page's answer ends the reader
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

// Runs `task` and then reports its end, however it ended.
rt::Task<void> signal_end(rt::Task<void> task, rt::OneshotSender<bool> done) {
  struct Report {
    rt::OneshotSender<bool>& done;
    ~Report() { done.send(true); }
  } report{done};
  co_await std::move(task);
}

struct LiveCount {
  rt::Counter& n;
  explicit LiveCount(rt::Counter& c) : n(c) { n.fetch_add(1, std::memory_order_relaxed); }
  ~LiveCount() { n.fetch_sub(1, std::memory_order_relaxed); }
  LiveCount(const LiveCount&) = delete;
  LiveCount& operator=(const LiveCount&) = delete;
};

}  // namespace

void Hub::forget_screen(HubState& st, const Conn& conn) {
  std::erase_if(st.awaiting_stream, [&](const HubState::Awaiting& a) { return a.tx.same_channel(conn.tx); });
  auto it = st.screens.find(conn.phone_id.value_or(""));
  if (it == st.screens.end()) {
    return;
  }
  const bool was_newest = newest_screen(st.screens) == &it->second;
  st.screens.erase(it);
  // The display was this phone's: it takes the newest screen of those left.
  if (was_newest && !st.screens.empty() && st.streaming && st.auto_follow) {
    follow_soon(st);
  }
}

rt::Task<void> Hub::on_disconnect(Conn& conn) {
  auto st = co_await state.lock();
  forget_screen(*st, conn);
  if (conn.role == Role::Host) {
    st->desktop.reset();
    co_return;
  }
  if (conn.role != Role::Mobile) {
    co_return;
  }
  if (conn.phone_id) {
    st->clients.erase(*conn.phone_id);
    phone_count.send(st->clients.size());
    if (st->desktop) {
      send(*st->desktop, protocol::MobileLeft{*conn.phone_id}.write());
    }
  }
  if (st->clients.empty()) {
    st->rotated = false;
    st->mobile_w = 0;
    st->mobile_h = 0;
  }
  st.unlock();
  release_held(conn.phone_id.value_or(""));
  if (conn.phone_id) {
    if (rtc) {
      co_await rtc->close(*conn.phone_id);
    }
    ext.emit(ext::ExtEvent::mobile_left(*conn.phone_id));
  }
}

rt::Task<void> handle_connection(std::shared_ptr<Hub> hub, Transport transport,
                                 rt::WatchReceiver<std::uint64_t> epoch, bool loopback, SessionLimits limits) {
  LiveCount live(hub->live_connections);
  auto [tx, queue] = rt::budgeted<WsMessage>(limits.queued_bytes, message_bytes, [t = transport, limits] {
    qlog::warn(TARGET, "ws: more than {} MiB waiting for a page that does not read; closing the connection",
               limits.queued_bytes >> 20);
    cut_stalled(t);
  });
  // Each task says when it has ended; the end of the session waits for both.
  auto [writer_done_tx, writer_done] = rt::oneshot<bool>();
  auto [reader_done_tx, reader_done] = rt::oneshot<bool>();
  // The reader and the writer share the socket: they take turns on its strand.
  rt::spawn_on(transport.ex, signal_end(writer_loop(transport, std::move(queue), limits), std::move(writer_done_tx)),
               "ws writer");
  // One message read ahead at most: the peer waits while a message is handled.
  auto [incoming_tx, incoming] = rt::bounded<Incoming>(1);
  rt::spawn_on(transport.ex, signal_end(reader_loop(transport, std::move(incoming_tx)), std::move(reader_done_tx)),
               "ws reader");

  Conn conn{std::move(tx), Role::None, std::nullopt, loopback};
  bool epoch_open = true;
  try {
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
      const std::size_t bytes = item->data.size();
      auto msg = co_await rt::run_sized(bytes, [text = std::move(item->data)] { return rt::parse_peer_message(text); });
      if (msg.is_discarded()) {
        continue;
      }
      try {
        co_await hub->dispatch(conn, std::move(msg), bytes);
      } catch (const std::exception& e) {
        if (rt::is_cancellation(std::current_exception())) {
          throw;
        }
        qlog::warn(TARGET, "ws: message handling failed: {}", e.what());
      }
    }
  } catch (...) {
    // Cancelled (a `||` whose branches were both cancelled throws the pair):
    // the server is stopping, and the connection ends like a closed one.
    if (!rt::is_cancellation(std::current_exception())) {
      throw;
    }
  }

  // The clean-up runs to its end even when the server is stopping: the hub
  // must not keep a page that is gone.
  co_await asio::this_coro::reset_cancellation_state([](asio::cancellation_type) { return asio::cancellation_type::none; });
  co_await hub->on_disconnect(conn);
  conn.tx.reset();
  incoming.close();
  // The writer sends what is queued (the close message of a key change too)
  // and ends once every sending end is gone; a peer that stops reading is cut
  // off after a while. Then the socket goes, which ends the reader.
  asio::steady_timer watchdog(co_await asio::this_coro::executor, FLUSH_LIMIT);
  watchdog.async_wait([t = transport](boost::system::error_code ec) {
    if (!ec) {
      qlog::warn(TARGET, "ws: queued messages not sent in time; closing the connection");
      cut_stalled(t);
    }
  });
  co_await writer_done.recv();
  cut(transport);
  co_await reader_done.recv();
  watchdog.cancel();
}

}  // namespace hub
