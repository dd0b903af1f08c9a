#include "server/http.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/strand.hpp>

#include "rt/logging.h"
#include "rt/notify.h"
#include "rt/retry.h"
#include "rt/runtime.h"
#include "server/auth.h"
#include "server/http_connection.h"

namespace server {

namespace {

constexpr std::string_view TARGET = detail::HTTP_TARGET;
using namespace std::chrono_literals;
using detail::use_tuple;

using Session = detail::HttpConnection<beast::tcp_stream>;

// The live connections in the order they came, so that stopping can close
// them and a crowd that never shows the key can be told apart and thinned.
struct Sessions {
  struct Entry {
    std::weak_ptr<Session> session;
    asio::ip::address address;
    std::shared_ptr<std::atomic<bool>> trusted;
    bool closing = false;
  };
  std::mutex mu;
  std::map<std::uint64_t, Entry> live;
  std::uint64_t next_id = 0;
  rt::Notify changed;

  std::uint64_t add(const std::shared_ptr<Session>& s, asio::ip::address address,
                    std::shared_ptr<std::atomic<bool>> trusted) {
    std::lock_guard lk(mu);
    live.emplace(next_id, Entry{s, std::move(address), std::move(trusted)});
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
  // Connections from `address` that have not shown the key.
  std::size_t untrusted_from(const asio::ip::address& address) {
    std::lock_guard lk(mu);
    return static_cast<std::size_t>(std::count_if(live.begin(), live.end(), [&](const auto& e) {
      return !e.second.closing && e.second.address == address && !e.second.trusted->load();
    }));
  }
  // Closes the oldest connection that has not shown the key; false when
  // there is none.
  bool close_oldest_untrusted() {
    std::shared_ptr<Session> oldest;
    {
      std::lock_guard lk(mu);
      for (auto& [id, e] : live) {
        if (e.closing || e.trusted->load()) {
          continue;
        }
        e.closing = true;
        if ((oldest = e.session.lock())) {
          break;
        }
      }
    }
    if (oldest) {
      oldest->stop();
    }
    return oldest != nullptr;
  }
};

bool out_of_descriptors(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec.value() == ENFILE;
}

std::uint64_t file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return lim.rlim_cur;
}

}  // namespace

std::uint64_t raise_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      qlog::warn(TARGET, "開けるファイルの上限を {} に上げられませんでした: {}", lim.rlim_max, rt::os_text(errno));
    }
  }
  return file_limit();
}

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
  // Running out of descriptors lasts while connections stay: said once when
  // it begins and once when a connection is taken again, with the count.
  rt::Retry out_of_files;
  for (;;) {
    // Each connection takes turns only with itself.
    auto strand = rt::task_strand(acceptor.get_executor());
    auto [ec, socket] = co_await acceptor.async_accept(strand, use_tuple);
    if (ec == asio::error::operation_aborted) {
      break;
    }
    if (out_of_descriptors(ec)) {
      // Out of descriptors: a connection that never showed the key makes
      // room, else wait for connections to end instead of spinning.
      const bool made_room = sessions->close_oldest_untrusted();
      if (!made_room && out_of_files.failed(ec.message(), rt::Retry::Clock::now())) {
        qlog::warn(TARGET, "accept: {}", ec.message());
      }
      asio::steady_timer pause(acceptor.get_executor(), made_room ? 5ms : 100ms);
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
    if (out_of_files.failing()) {
      const auto refused = out_of_files.count();
      out_of_files.succeeded();
      qlog::info(TARGET, "accept: 接続をまた受けられます（受けられなかったのは {} 回）", refused);
    }
    beast::error_code peer_ec;
    Peer peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) {
      continue;  // gone already
    }
    // One address holds only so many connections without the key; this
    // computer's own (the desktop, its tests) are not counted.
    if (!auth::is_loopback(peer) && sessions->untrusted_from(peer.address()) >= limits.untrusted_per_address) {
      beast::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Connections beyond this leave room for everything else the program
    // opens (the limit is read again: it can be changed from outside).
    const std::uint64_t files = file_limit();
    const std::uint64_t most = files > 2 * limits.descriptor_reserve ? files - limits.descriptor_reserve : files / 2;
    if (sessions->count() >= most) {
      sessions->close_oldest_untrusted();
    }
    // Small messages go at once: with Nagle's algorithm the second of two
    // replies waits for the peer's ACK, which a page may delay by 40 ms.
    beast::error_code nodelay_ec;
    socket.set_option(tcp::no_delay(true), nodelay_ec);
    auto trusted = std::make_shared<std::atomic<bool>>(false);
    auto session = std::make_shared<Session>(beast::tcp_stream(std::move(socket)), peer, table, limits,
                                             large_bodies, trusted);
    auto id = sessions->add(session, peer.address(), std::move(trusted));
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
    for (auto& [id, entry] : sessions->live) {
      if (auto s = entry.session.lock()) {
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
