#include "server/http.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/strand.hpp>

#include "rt/logging.h"
#include "rt/notify.h"
#include "rt/runtime.h"
#include "server/http_connection.h"

namespace server {

namespace {

constexpr std::string_view TARGET = detail::HTTP_TARGET;
using namespace std::chrono_literals;
using detail::use_tuple;

using Session = detail::HttpConnection<beast::tcp_stream>;

// The live connections, so that stopping can close them and wait for them.
struct Sessions {
  std::mutex mu;
  std::unordered_map<std::uint64_t, std::weak_ptr<Session>> live;
  std::uint64_t next_id = 0;
  rt::Notify changed;

  std::uint64_t add(const std::shared_ptr<Session>& s) {
    std::lock_guard lk(mu);
    live.emplace(next_id, s);
    return next_id++;
  }
  void remove(std::uint64_t id) {
    {
      std::lock_guard lk(mu);
      live.erase(id);
    }
    changed.notify();
  }
  std::size_t count() {
    std::lock_guard lk(mu);
    return live.size();
  }
};

}  // namespace

rt::Result<tcp::acceptor> listen(const rt::Executor& ex, const tcp::endpoint& endpoint) {
  tcp::acceptor acc(ex);
  beast::error_code ec;
  acc.open(endpoint.protocol(), ec);
  if (!ec) {
    acc.set_option(asio::socket_base::reuse_address(true), ec);
  }
  if (!ec) {
    acc.bind(endpoint, ec);
  }
  if (!ec) {
    acc.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    return rt::Error(fmt::format("ポート {} を使用できません（{}）", endpoint.port(), ec.message()));
  }
  return acc;
}

rt::Task<rt::Result<void>> serve(tcp::acceptor acceptor, std::shared_ptr<const RouteTable> table, HttpLimits limits) {
  auto sessions = std::make_shared<Sessions>();
  rt::ByteBudget large_bodies(limits.large_bodies);
  rt::Result<void> result;
  for (;;) {
    // Each connection takes turns only with itself.
    auto strand = rt::task_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, use_tuple);
    if (ec == asio::error::operation_aborted) {
      break;
    }
    if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
        ec == asio::error::no_memory || ec.value() == ENFILE) {
      // Out of descriptors: wait for connections to end instead of spinning.
      qlog::warn(TARGET, "accept: {}", ec.message());
      asio::steady_timer pause(acceptor.get_executor(), 100ms);
      if (auto [tec] = co_await pause.async_wait(use_tuple); tec) {
        break;
      }
      continue;
    }
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) {
        continue;
      }
      result = rt::Error("accept failed", rt::Error(ec.message()));
      break;
    }
    // Small messages go at once: with Nagle's algorithm the second of two
    // replies waits for the peer's ACK, which a page may delay by 40 ms.
    beast::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    beast::error_code peer_ec;
    Peer peer = socket.remote_endpoint(peer_ec);
    auto session =
        std::make_shared<Session>(beast::tcp_stream(std::move(socket)), std::move(peer), table, limits, large_bodies);
    auto id = sessions->add(session);
    auto slot = session->cancel_slot();
    asio::co_spawn(strand, session->run(),
                   asio::bind_cancellation_slot(slot, [session, sessions, id](std::exception_ptr ep) {
                     if (ep) {
                       try {
                         std::rethrow_exception(ep);
                       } catch (const boost::system::system_error& e) {
                         if (e.code() != asio::error::operation_aborted) {
                           qlog::debug(TARGET, "connection ended: {}", e.what());
                         }
                       } catch (const std::exception& e) {
                         qlog::warn(TARGET, "connection ended: {}", e.what());
                       }
                     }
                     sessions->remove(id);
                   }));
  }

  // Stop: no new connections, close the open ones, wait for them a little.
  co_await asio::this_coro::reset_cancellation_state();
  beast::error_code ignored;
  acceptor.close(ignored);
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lk(sessions->mu);
    for (auto& [id, weak] : sessions->live) {
      if (auto s = weak.lock()) {
        open.push_back(std::move(s));
      }
    }
  }
  for (auto& s : open) {
    s->stop();
  }
  open.clear();
  auto deadline = std::chrono::steady_clock::now() + limits.stop;
  while (sessions->count() > 0 && std::chrono::steady_clock::now() < deadline) {
    co_await rt::with_timeout(deadline - std::chrono::steady_clock::now(), sessions->changed.wait());
  }
  co_return result;
}

}  // namespace server
