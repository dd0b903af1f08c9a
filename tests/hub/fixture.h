#pragma once
// A hub on the fake platform with in-memory "/ws" connections: the test
// speaks for the page, the session under test runs unchanged.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "settings/settings.h"
#include "rt/runtime.h"
#include "rtc/rtc.h"
#include "support/hub_bed.h"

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

// `c` registered as a phone with its greeting read; `id`, when given, gets
// the id the hub gave it.
inline std::unique_ptr<Client> registered_phone(std::unique_ptr<Client> c, std::string* id = nullptr) {
  c->send({{"type", "register-mobile"}});
  auto v = c->next_of("your-id");
  if (id != nullptr) {
    *id = v.value("id", "");
  }
  c->next_of("panel-view");
  return c;
}

// Records what the hub injects.
struct Injected {
  std::mutex mu;
  std::condition_variable added;
  std::vector<std::pair<input::ScreenRect, input::PointerSample>> items;
  void add(const input::ScreenRect& r, const input::PointerSample& s) {
    std::lock_guard lk(mu);
    items.emplace_back(r, s);
    added.notify_all();
  }
  std::vector<std::pair<input::ScreenRect, input::PointerSample>> copy() {
    std::lock_guard lk(mu);
    return items;
  }
  // Waits until at least `n` samples were injected; false after `limit`.
  bool wait_for(std::size_t n, std::chrono::steady_clock::duration limit) {
    std::unique_lock lk(mu);
    return added.wait_for(lk, limit, [&] { return items.size() >= n; });
  }
};

// The scripted platform starts over for every test, before its bed is built.
struct FreshFakes {
  FreshFakes() {
    platform::fake::reset();
    platform::fake::reset_vdisplay();
    platform::fake::reset_input();
  }
};

class HubFixture : public ::testing::Test, private FreshFakes {
 protected:
  void TearDown() override {
    EXPECT_TRUE(bed_.finish()) << "a session or the set-up did not end";
  }

  // A hub over the bed's parts whose encoder probe is `h264_` and whose
  // injection is recorded in `injected_`.
  std::shared_ptr<hub::Hub> make_hub(std::uint32_t fps = 60, hub::Switches sw = {}) {
    hub::Seams seams;
    seams.h264_available = [this] { return h264_.load(); };
    seams.inject = [this](const input::ScreenRect& r, const input::PointerSample& s) { injected_.add(r, s); };
    return bed_.make_hub(fps, sw, std::move(seams));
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
    return bed_.run(std::move(t));
  }

  // Set-up finished with a display (the fake's one monitor, mirrored).
  void make_ready() { ASSERT_TRUE(bed_.make_ready()); }

  hub::HubState state_copy() {
    hub();
    return bed_.state();
  }

  template <class F>
  void with_state(F f) {
    hub();
    bed_.with_state(std::move(f));
  }

  std::filesystem::path settings_file() const { return bed_.settings_file(); }
  rt::Json settings_json() {
    auto text = rt::read_file(settings_file());
    EXPECT_TRUE(text.ok());
    return text ? rt::Json::parse(*text) : rt::Json();
  }

  testsupport::HubBed bed_{{.make_hub = false}};
  rt::Runtime* const runtime_ = &bed_.runtime;
  capture::Capture& capture_ = bed_.capture;
  std::shared_ptr<setup::Setup>& setup_ = bed_.setup;
  std::shared_ptr<hub::Hub>& hub_ = bed_.hub;
  rt::Watch<std::uint64_t> epoch_{0};
  std::atomic<bool> h264_{false};
  Injected injected_;
  std::shared_ptr<WireLog> log_ = std::make_shared<WireLog>();
};

}  // namespace hubtest
