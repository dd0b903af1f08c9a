// Server::run as serve mode calls it: its key, its port, its failure, what
// it clears at start.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/strand.hpp>

#include "support/process.h"
#include "support/server_fixture.h"
#include "rt/files.h"
#include "server/auth.h"
#include "server/server.h"

namespace servertest {
namespace {

using namespace std::chrono_literals;

// Runs a whole server on a two-thread runtime and checks its two ways to end: with an error when
// the port is taken, and normally when it is cancelled. make_server gives the server and its setup
// the same virtual display. The second test prepares the configuration folder before run() starts,
// because the saved key is loaded and leftovers are cleared at that point.
server::Server make_server(std::uint16_t port) {
  auto vd = std::make_shared<vdisplay::macos_backend::SharedVDisplay>(1920, 1080, 60);
  return server::Server{vd, capture::Capture{}, setup::Setup::create(vd, 1920, 1080, 60), 60, port};
}

TEST(ServerRun, ATakenPortIsItsError) {
  TempHome home;
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. The acceptor stays open until the test ends, and a
  // listening socket holds its port without io being run.
  tcp::acceptor taken(io, tcp::endpoint(boost::asio::ip::address_v4::any(), 0));
  const auto port = taken.local_endpoint().port();
  rt::Runtime runtime(2);
  auto srv = make_server(port);
  auto r = runtime.block_on(srv.run());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, fmt::format("ポート {} を使用できません（Address already in use）", port));
}

TEST(ServerRun, ServesWithTheSavedKeyUntilCancelled) {
  TempHome home;
  const std::string saved = "00112233445566778899aabbccddeeff";
  ASSERT_TRUE(rt::create_private_dirs(home.config_dir()));
  ASSERT_TRUE(rt::write_file_atomic(home.config_dir() / "access_key", saved));
  // What a run killed in a save left behind goes at the next start.
  ASSERT_TRUE(rt::write_file_atomic(home.config_dir() / "settings.json.tmp", "{"));
  ASSERT_TRUE(rt::write_file_atomic(home.config_dir() / "access_key.tmp", "0"));
  const auto port = static_cast<std::uint16_t>(testsupport::free_port());
  rt::Runtime runtime(2);
  auto srv = make_server(port);
  // A cancellation signal must not be used from two threads at once, so the coroutine and the emit
  // below share this strand.
  auto strand = boost::asio::make_strand(runtime.executor());
  boost::asio::cancellation_signal cancel;
  std::promise<bool> done;
  boost::asio::co_spawn(strand, srv.run(),
                        boost::asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr ep, rt::Result<void> r) {
                          // True only when run() threw nothing and returned an ok result, so being
                          // cancelled has to count as a normal end.
                          done.set_value(!ep && r.ok());
                        }));
  // Wait until it accepts.
  Response r;
  // fetch throws while nothing accepts on the port, so it is tried again every 20 ms for up to 10
  // s.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;;) {
    try {
      r = fetch(port, http::verb::get, "/api/info?key=" + saved);
      break;
    } catch (const std::exception&) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server never answered";
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_EQ(r.result(), http::status::ok);
  EXPECT_NE(r.body().find(fmt::format(":{}/mobile?key={}", port, saved)), std::string::npos) << r.body();
  EXPECT_EQ(server::auth::current_key(), saved);
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "settings.json.tmp"));
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "access_key.tmp"));

  boost::asio::post(strand, [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(fut.get());
  // Once run() has ended the port must no longer answer, so the same request that worked above now
  // throws.
  EXPECT_THROW(fetch(port, http::verb::get, "/api/info?key=" + saved), std::exception);
}

}  // namespace
}  // namespace servertest
