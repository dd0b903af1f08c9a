#pragma once
// A hub on the fake platform with in-memory "/ws" connections: the test
// speaks for the page, the session under test runs unchanged.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/strand.hpp>

#include "hub/hub.h"
#include "hub/session.h"
#include "platform/fake/fake.h"
#include "platform/fake/fake_input.h"
#include "platform/fake/fake_vdisplay.h"
#include "rt/cancel.h"
#include "rt/files.h"
#include "settings.h"
#include "rt/runtime.h"
#include "rtc/rtc.h"

namespace hubtest {

using namespace std::chrono_literals;

// Every message the hub wrote, on all connections, in the order written.
struct WireLog {
  std::mutex mu;
  std::vector<std::pair<std::string, rt::Json>> items;  // (connection name, message)
  void add(const std::string& who, const rt::Json& v) {
    std::lock_guard lk(mu);
    items.emplace_back(who, v);
  }
  std::vector<std::pair<std::string, rt::Json>> copy() {
    std::lock_guard lk(mu);
    return items;
  }
};

// The socket's far end as the session's transport sees it.
struct MemSocket {
  std::string name;
  rt::Receiver<hub::Incoming> in;
  rt::Sender<hub::WsMessage> out;
  rt::CancelToken cut;
  std::shared_ptr<WireLog> log;
};

inline rt::Task<std::optional<hub::Incoming>> mem_read(std::shared_ptr<MemSocket> s) {
  using namespace asio::experimental::awaitable_operators;
  if (s->cut.is_cancelled()) {
    co_return std::nullopt;
  }
  auto r = co_await (s->in.recv() || s->cut.cancelled());
  if (r.index() == 1) {
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(r));
}

inline rt::Task<bool> mem_write(std::shared_ptr<MemSocket> s, hub::WsMessage m) {
  if (s->cut.is_cancelled()) {
    co_return false;
  }
  if (s->log && !m.is_close()) {
    s->log->add(s->name, rt::Json::parse(*m.text));
  }
  bool ok = s->out.send_now(m);
  if (m.is_close()) {
    s->cut.cancel();  // the page answers the close at once
  }
  co_return ok;
}

inline rt::Task<void> mem_shutdown(std::shared_ptr<MemSocket> s) {
  s->cut.cancel();
  co_return;
}

// The test's side of one connection.
class Client {
 public:
  Client(rt::Runtime& runtime, std::shared_ptr<hub::Hub> h, rt::WatchReceiver<std::uint64_t> epoch, bool loopback,
         std::string name, std::shared_ptr<WireLog> log)
      : runtime_(&runtime) {
    auto [in_tx, in_rx] = rt::unbounded<hub::Incoming>();
    auto [out_tx, out_rx] = rt::unbounded<hub::WsMessage>();
    auto s = std::make_shared<MemSocket>(MemSocket{std::move(name), std::move(in_rx), std::move(out_tx), {}, std::move(log)});
    tx_ = std::move(in_tx);
    rx_ = std::move(out_rx);
    hub::Transport t{asio::make_strand(runtime.executor()), [s] { return mem_read(s); },
                     [s](const hub::WsMessage& m) { return mem_write(s, m); }, [s] { return mem_shutdown(s); }, {}};
    session_ = rt::spawn_joinable(runtime.executor(),
                                  hub::handle_connection(std::move(h), std::move(t), std::move(epoch), loopback), "test ws");
  }

  void send(const rt::Json& v) { tx_.send_now(hub::Incoming{true, rt::dump(v)}); }
  void send_raw(std::string text, bool is_text = true) { tx_.send_now(hub::Incoming{is_text, std::move(text)}); }

  // The next text message; fails the test after 10 s or when the connection closed.
  rt::Json next() {
    auto m = runtime_->block_on(rt::with_timeout(10s, rx_.recv()));
    if (!m || !*m || (*m)->is_close()) {
      ADD_FAILURE() << "no message";
      return nullptr;
    }
    return rt::Json::parse(*(*m)->text);
  }
  // The next message must be of this type.
  rt::Json next_of(const std::string& type) {
    auto v = next();
    EXPECT_EQ(v.value("type", ""), type) << v.dump();
    return v;
  }
  // Waits for the hub's close message (texts before it are skipped and returned).
  std::vector<rt::Json> until_closed() {
    std::vector<rt::Json> seen;
    for (;;) {
      auto m = runtime_->block_on(rt::with_timeout(10s, rx_.recv()));
      if (!m) {
        ADD_FAILURE() << "not closed within 10 s";
        return seen;
      }
      if (!*m || (*m)->is_close()) {
        return seen;
      }
      seen.push_back(rt::Json::parse(*(*m)->text));
    }
  }
  // Nothing queued right now (only meaningful after a round trip).
  bool quiet() { return !rx_.try_recv().has_value(); }

  // The page closes its side; waits until the session has cleaned up.
  void hang_up() {
    tx_.reset();
    EXPECT_TRUE(runtime_->block_on(session_.join(10s))) << "session did not end";
  }
  bool session_ended() { return runtime_->block_on(session_.join(10s)); }

 private:
  rt::Runtime* runtime_;
  rt::Sender<hub::Incoming> tx_;
  rt::Receiver<hub::WsMessage> rx_;
  rt::JoinHandle session_;
};

// Records what the hub injects.
struct Injected {
  std::mutex mu;
  std::vector<std::pair<input::ScreenRect, input::PointerSample>> items;
  std::vector<std::pair<input::ScreenRect, input::PointerSample>> copy() {
    std::lock_guard lk(mu);
    return items;
  }
};

class HubFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::fake::reset();
    platform::fake::reset_vdisplay();
    platform::fake::reset_input();
    dir_ = std::filesystem::temp_directory_path() /
           ("quillmar-hub-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    runtime_ = std::make_unique<rt::Runtime>(4);
    vd_ = std::make_shared<vdisplay::macos_backend::SharedVDisplay>(1920, 1080, 60);
    setup_ = setup::Setup::create(vd_, 1920, 1080, 60);
  }

  void TearDown() override {
    // A set-up attempt still running would act on the next test's fake display.
    for (int i = 0; i < 3000 && setup_->running(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    // Sessions whose pages went away end on the runtime: let them finish first.
    if (hub_) {
      for (int i = 0; i < 1000 && hub_->live_connections.load() != 0; ++i) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(hub_->live_connections.load(), 0u) << "a session did not end";
    }
    run(capture_.stop_and_wait());
    hub_.reset();
    runtime_->shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::shared_ptr<hub::Hub> make_hub(std::uint32_t fps = 60, hub::Switches sw = {}) {
    hub::HubParts parts;
    parts.ex = runtime_->executor();
    parts.vd = vd_;
    parts.capture = capture_;
    parts.setup = setup_;
    parts.rtc = std::make_shared<rtc::Rtc>(capture_);
    parts.switches = sw;
    parts.fps = fps;
    parts.seams.h264_available = [this] { return h264_.load(); };
    parts.seams.inject = [this](const input::ScreenRect& r, const input::PointerSample& s) {
      std::lock_guard lk(injected_.mu);
      injected_.items.emplace_back(r, s);
    };
    return std::make_shared<hub::Hub>(std::move(parts));
  }

  hub::Hub& hub() {
    if (!hub_) {
      hub_ = make_hub();
    }
    return *hub_;
  }

  std::unique_ptr<Client> connect(bool loopback = true, std::string name = "page") {
    hub();
    return std::make_unique<Client>(*runtime_, hub_, epoch_.subscribe(), loopback, std::move(name), log_);
  }

  template <class T>
  T run(rt::Task<T> t) {
    return runtime_->block_on(std::move(t));
  }

  // Set-up finished with a display (the fake's one monitor, mirrored).
  void make_ready() {
    ASSERT_TRUE(setup_->start());
    for (int i = 0; i < 3000 && setup_->running(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::holds_alternative<setup::Ready>(setup_->state()));
  }

  // The state without the connections' queues (a held queue would keep its
  // connection's writer alive).
  hub::HubState state_copy() {
    return run([](hub::Hub& h) -> rt::Task<hub::HubState> {
      auto st = co_await h.state.lock();
      hub::HubState copy = *st;
      for (auto& [id, tx] : copy.clients) {
        tx = hub::ClientHandle{};
      }
      if (copy.desktop) {
        copy.desktop = hub::ClientHandle{};
      }
      co_return copy;
    }(hub()));
  }

  template <class F>
  void with_state(F f) {
    run([](hub::Hub& h, F f) -> rt::Task<void> {
      auto st = co_await h.state.lock();
      f(*st);
    }(hub(), std::move(f)));
  }

  std::filesystem::path settings_file() const { return dir_ / "Quillmar" / "settings.json"; }
  rt::Json settings_json() {
    auto text = rt::read_file(settings_file());
    EXPECT_TRUE(text.ok());
    return text ? rt::Json::parse(*text) : rt::Json();
  }

  static int& counter() {
    static int n = 0;
    return n;
  }

  std::filesystem::path dir_;
  std::unique_ptr<rt::Runtime> runtime_;
  vdisplay::macos_backend::VDisplayHandle vd_;
  std::shared_ptr<setup::Setup> setup_;
  capture::Capture capture_;
  std::shared_ptr<hub::Hub> hub_;
  rt::Watch<std::uint64_t> epoch_{0};
  std::atomic<bool> h264_{false};
  Injected injected_;
  std::shared_ptr<WireLog> log_ = std::make_shared<WireLog>();
};

}  // namespace hubtest
