// "/ws" against the running server: a real Beast WebSocket client on loopback.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "hub/hub.h"
#include "platform/fake/fake.h"
#include "platform/fake/fake_input.h"
#include "platform/fake/fake_vdisplay.h"
#include "rt/files.h"
#include "rtc/rtc.h"
#include "server/auth.h"
#include "server/http.h"
#include "server/router.h"
#include "server/table.h"

namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// One page's WebSocket, driven from the test thread; every wait has a limit.
class WsClient {
 public:
  WsClient(std::uint16_t port, const std::string& key) : ws_(io_) {
    tcp::resolver resolver(io_);
    asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws?key=" + key);
  }

  void send(const rt::Json& v) { send_text(rt::dump(v)); }
  void send_text(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes));
  }
  void ping() { ws_.ping({}); }

  // The next text message; nothing when the connection closed or 10 s passed.
  std::optional<rt::Json> next() {
    beast::flat_buffer buf;
    std::optional<beast::error_code> result;
    ws_.async_read(buf, [&](beast::error_code ec, std::size_t) { result = ec; });
    io_.restart();
    io_.run_for(10s);
    if (!result) {
      ADD_FAILURE() << "no message within 10 s";
      beast::get_lowest_layer(ws_).cancel();
      io_.restart();
      io_.run();
      return std::nullopt;
    }
    if (*result) {
      closed_ = *result == websocket::error::closed;
      return std::nullopt;
    }
    return rt::Json::parse(beast::buffers_to_string(buf.data()));
  }
  rt::Json next_of(const std::string& type) {
    auto v = next();
    if (!v) {
      ADD_FAILURE() << "connection ended, wanted " << type;
      return nullptr;
    }
    EXPECT_EQ(v->value("type", ""), type) << v->dump();
    return *v;
  }
  // Reads until the server's close; true when it came as a close frame.
  bool closed_by_server() {
    for (int i = 0; i < 100; ++i) {
      if (!next()) {
        return closed_;
      }
    }
    return false;
  }
  websocket::close_reason close_reason() const { return ws_.reason(); }

  void close() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  bool closed_ = false;
};

class WsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::fake::reset();
    platform::fake::reset_vdisplay();
    platform::fake::reset_input();
    char tmpl[] = "/tmp/qm-hub-ws-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / ".config").c_str(), 1);
    server::auth::install_key(key_);

    vd_ = std::make_shared<vdisplay::macos_backend::SharedVDisplay>(1920, 1080, 60);
    setup_ = setup::Setup::create(vd_, 1920, 1080, 60);
    hub::HubParts parts;
    parts.ex = runtime_.executor();
    parts.vd = vd_;
    parts.capture = capture_;
    parts.setup = setup_;
    parts.rtc = std::make_shared<rtc::Rtc>(capture_);
    parts.fps = 60;
    hub_ = std::make_shared<hub::Hub>(std::move(parts));

    auto acceptor = server::listen(runtime_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    ASSERT_TRUE(acceptor.ok());
    port_ = acceptor->local_endpoint().port();
    server::AppState state{vd_, capture_, hub_, setup_, port_};
    auto table = std::make_shared<const server::RouteTable>(server::app_routes(), std::move(state));
    auto promise = std::make_shared<std::promise<void>>();
    done_ = promise->get_future();
    asio::co_spawn(asio::make_strand(runtime_.executor()), server::serve(std::move(*acceptor), table),
                   asio::bind_cancellation_slot(cancel_.slot(),
                                                [promise](std::exception_ptr, rt::Result<void>) { promise->set_value(); }));
  }

  void TearDown() override {
    cancel_.emit(asio::cancellation_type::terminal);
    EXPECT_EQ(done_.wait_for(10s), std::future_status::ready);
    run(capture_.stop_and_wait());
    for (int i = 0; i < 3000 && setup_->running(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    hub_.reset();
    runtime_.shutdown();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::unique_ptr<WsClient> page() { return std::make_unique<WsClient>(port_, key_); }
  std::unique_ptr<WsClient> desktop() {
    auto d = page();
    d->send({{"type", "register-host"}});
    d->next_of("vd-status");
    return d;
  }
  std::unique_ptr<WsClient> phone(std::string* id = nullptr) {
    auto p = page();
    p->send({{"type", "register-mobile"}});
    auto v = p->next_of("your-id");
    if (id != nullptr) {
      *id = v["id"].get<std::string>();
    }
    p->next_of("panel-view");
    return p;
  }

  void make_ready() {
    ASSERT_TRUE(setup_->start());
    for (int i = 0; i < 3000 && setup_->running(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(std::holds_alternative<setup::Ready>(setup_->state()));
  }

  template <class T>
  T run(rt::Task<T> t) {
    return runtime_.block_on(std::move(t));
  }
  std::size_t phones_registered() {
    return run([](hub::Hub& h) -> rt::Task<std::size_t> {
      auto st = co_await h.state.lock();
      co_return st->clients.size();
    }(*hub_));
  }
  bool wait_for_connections(std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (hub_->live_connections.load() == n) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string http(boost::beast::http::verb method, const std::string& target, const std::string& body) {
    namespace bhttp = boost::beast::http;
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(10s);
    stream.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    timeval limit{10, 0};  // a reply that never comes fails the test instead of hanging it
    ::setsockopt(stream.socket().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    bhttp::request<bhttp::string_body> req{method, target, 11};
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
    req.set("x-quillmar-key", key_);
    if (method == bhttp::verb::post) {
      req.set(bhttp::field::content_type, "application/json");
      req.body() = body;
      req.prepare_payload();
    }
    bhttp::write(stream, req);
    beast::flat_buffer buf;
    bhttp::response<bhttp::string_body> res;
    beast::error_code ec;
    bhttp::read(stream, buf, res, ec);
    EXPECT_FALSE(ec) << target << ": " << ec.message();
    EXPECT_EQ(res.result(), bhttp::status::ok) << target << ": " << res.body();
    return res.body();
  }
  std::string get(const std::string& target) { return http(boost::beast::http::verb::get, target, ""); }
  std::string post(const std::string& target, const std::string& body) {
    return http(boost::beast::http::verb::post, target, body);
  }
  void with_capture_display() {
    run([](hub::Hub& h) -> rt::Task<void> {
      auto st = co_await h.state.lock();
      st->capture_display = 0;
    }(*hub_));
  }

  std::filesystem::path dir_;
  std::string key_ = "0123456789abcdef0123456789abcdef";
  rt::Runtime runtime_{4};
  vdisplay::macos_backend::VDisplayHandle vd_;
  capture::Capture capture_;
  std::shared_ptr<setup::Setup> setup_;
  std::shared_ptr<hub::Hub> hub_;
  std::uint16_t port_ = 0;
  asio::cancellation_signal cancel_;
  std::future<void> done_;
};

TEST_F(WsServer, RegisterMobileGetsExactlyItsIdThenThePanelView) {
  auto p = page();
  p->send({{"type", "register-mobile"}});
  auto id = p->next();
  ASSERT_TRUE(id);
  ASSERT_EQ(id->size(), 2u);
  EXPECT_EQ((*id)["type"], "your-id");
  EXPECT_TRUE(std::regex_match((*id)["id"].get<std::string>(), std::regex("^[0-9a-f]{8}$")));
  auto pv = p->next();
  ASSERT_TRUE(pv);
  EXPECT_EQ(rt::dump(*pv), R"({"ext":null,"type":"panel-view"})");
}

TEST_F(WsServer, DesktopSeesStatusThenEachPhoneJoiningAndLeaving) {
  std::string a_id;
  std::string b_id;
  auto a = phone(&a_id);
  auto b = phone(&b_id);
  auto d = page();
  d->send({{"type", "register-host"}});
  auto status = d->next_of("vd-status");
  EXPECT_EQ(status.size(), 7u);
  std::set<std::string> joined;
  joined.insert(d->next_of("mobile-joined")["id"].get<std::string>());
  joined.insert(d->next_of("mobile-joined")["id"].get<std::string>());
  EXPECT_EQ(joined, (std::set<std::string>{a_id, b_id}));

  a->close();
  EXPECT_EQ(rt::dump(d->next_of("mobile-left")), rt::dump(rt::Json{{"id", a_id}, {"type", "mobile-left"}}));
  b.reset();  // dropped without a closing handshake
  EXPECT_EQ(d->next_of("mobile-left")["id"], b_id);
  EXPECT_EQ(phones_registered(), 0u);
}

TEST_F(WsServer, GarbageBinaryAndPingGetNoAnswer) {
  auto p = page();
  p->send_text("{{{ not json");
  p->send_binary(std::string("\x00\x01\x02", 3));
  p->send_binary(R"({"type":"register-mobile"})");
  p->ping();
  p->send_text(R"({"type":"no-such-type"})");
  p->send({{"type", "register-mobile"}});
  p->next_of("your-id");  // the first message: nothing answered what came before
  p->next_of("panel-view");
  EXPECT_EQ(phones_registered(), 1u);
}

TEST_F(WsServer, KeyRegenerationClosesPhonesAndKeepsTheDesktop) {
  auto d = desktop();
  std::string id;
  auto p = phone(&id);
  d->next_of("mobile-joined");

  ASSERT_TRUE(run(rt::run_blocking([] { return server::auth::regenerate_key().ok(); })));

  EXPECT_TRUE(p->closed_by_server());
  EXPECT_EQ(p->close_reason().code, websocket::close_code::none);
  EXPECT_EQ(d->next_of("mobile-left")["id"], id);
  // Still open and served: a new phone (with the new key) is announced.
  auto q = std::make_unique<WsClient>(port_, server::auth::current_key());
  q->send({{"type", "register-mobile"}});
  auto new_id = q->next_of("your-id")["id"];
  EXPECT_EQ(d->next_of("mobile-joined")["id"], new_id);
}

TEST_F(WsServer, DeviceInfoBeforeAndAfterSetUp) {
  auto p = phone();
  p->send({{"type", "device-info"}, {"screenW", 2400}, {"screenH", 1080}, {"refreshHz", 60}});
  EXPECT_EQ(rt::dump(p->next_of("vd-error")),
            R"({"error":"PC 側で仮想ディスプレイを準備中です。しばらくお待ちください…","preparing":true,"type":"vd-error"})");
  make_ready();
  auto d = desktop();
  auto other = phone();
  d->next_of("mobile-joined");
  d->next_of("mobile-joined");
  p->send({{"type", "device-info"}, {"screenW", 2400}, {"screenH", 1080}, {"refreshHz", 60}});
  EXPECT_EQ(p->next_of("stream-ready"), hub::stream_ready(false, run(hub_->webrtc_available())));
  other->next_of("stream-ready");
  d->next_of("vd-status");
  auto state = run(hub_->state_json());
  EXPECT_EQ(state["phase"], "streaming");
  EXPECT_EQ(state["mobileHz"], 60.0);
  EXPECT_EQ(state["vdW"], 2400);
  EXPECT_EQ(state["vdH"], 1080);
}

TEST_F(WsServer, HeldPressIsReleasedOnceWhenItsPhoneDisconnects) {
  make_ready();
  auto p = phone();
  p->send({{"type", "device-info"}, {"screenW", 1280}, {"screenH", 720}});
  p->next_of("stream-ready");
  platform::fake::take_input_calls();
  p->send({{"type", "pointer"}, {"phase", "down"}, {"x", 0.5}, {"y", 0.5}});
  p->send({{"type", "pointer"}, {"phase", "move"}, {"x", 0.25}, {"y", 0.75}});
  p->close();
  ASSERT_TRUE(wait_for_connections(0));
  auto calls = platform::fake::take_input_calls();
  ASSERT_EQ(calls.size(), 3u);
  auto* down = std::get_if<platform::fake::MouseCall>(&calls[0]);
  auto* drag = std::get_if<platform::fake::MouseCall>(&calls[1]);
  auto* up = std::get_if<platform::fake::MouseCall>(&calls[2]);
  ASSERT_TRUE(down && drag && up);
  EXPECT_EQ(down->type, platform::MouseEventType::LeftDown);
  EXPECT_EQ(drag->type, platform::MouseEventType::Dragged);
  EXPECT_EQ(up->type, platform::MouseEventType::LeftUp);
  EXPECT_EQ(up->x, drag->x);
  EXPECT_EQ(up->y, drag->y);
}

TEST_F(WsServer, SwitchRoutesPersistAndStateReflectsThem) {
  EXPECT_EQ(post("/api/cursor", R"({"show":false})"), R"({"ok":true,"showCursor":false})");
  EXPECT_EQ(post("/api/pen", R"({"on":false})"), R"({"ok":true,"penPressure":false})");
  EXPECT_EQ(post("/api/high-fps", R"({"on":true})"), R"({"fps":60,"highFps":true,"ok":true})");
  auto state = rt::Json::parse(get("/api/state"));
  EXPECT_EQ(rt::dump(state),
            R"({"fps":60,"highFps":true,"mobileHz":0.0,"penPressure":null,"phase":"idle","rotated":false,)"
            R"("showCursor":false,"vdH":0,"vdW":0,"webrtcAvailable":)" +
                std::string(run(hub_->webrtc_available()) ? "true" : "false") + "}");
  auto saved = rt::Json::parse(*rt::read_file(dir_ / ".config" / "Quillmar" / "settings.json"));
  EXPECT_EQ(saved["showCursor"], false);
  EXPECT_EQ(saved["penPressure"], false);
  EXPECT_EQ(saved["highFps"], true);
  EXPECT_FALSE(input::PEN_PRESSURE.load());
  input::PEN_PRESSURE.store(true);
  // A hub built from this file starts with these switches.
  auto sw = hub::read_switches();
  EXPECT_FALSE(sw.show_cursor);
  EXPECT_FALSE(sw.pen_pressure);
  EXPECT_TRUE(sw.high_fps);
}

TEST_F(WsServer, PanelViewRouteReachesPhonesOnly) {
  auto d = desktop();
  auto p = phone();
  d->next_of("mobile-joined");
  EXPECT_EQ(post("/api/panel-view", R"({"ext":"ferntile"})"), R"({"ok":true})");
  EXPECT_EQ(rt::dump(p->next_of("panel-view")), R"({"ext":"ferntile","type":"panel-view"})");
  EXPECT_EQ(post("/api/panel-view", R"({})"), R"({"ok":true})");
  EXPECT_EQ(rt::dump(p->next_of("panel-view")), R"({"ext":null,"type":"panel-view"})");
  // The desktop page's next message is the next phone, not a panel view.
  auto q = phone();
  d->next_of("mobile-joined");
}

TEST_F(WsServer, SetUpRoutes) {
  EXPECT_EQ(get("/api/setup"), R"({"message":"起動しています…","state":"preparing"})");
  {
    std::lock_guard lk(platform::fake::state().mu);
    platform::fake::state().monitors_error = "no display server";
  }
  {
    std::lock_guard lk(platform::fake::vdisplay().mu);
    platform::fake::vdisplay().supported = false;
  }
  EXPECT_EQ(post("/api/setup/retry", ""), R"({"started":true})");
  for (int i = 0; i < 3000 && setup_->running(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  auto failed = rt::Json::parse(get("/api/setup"));
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["message"], "仮想ディスプレイを作成できませんでした");
  EXPECT_TRUE(failed["hint"].is_string());
  EXPECT_NE(failed["detail"].get<std::string>().find("no display server"), std::string::npos);
  EXPECT_EQ(failed.size(), 4u);
  platform::fake::reset();
  platform::fake::reset_vdisplay();
  std::unique_lock hold(vd_->mu);  // keeps the next attempt running
  EXPECT_EQ(post("/api/setup/retry", ""), R"({"started":true})");
  EXPECT_EQ(post("/api/setup/retry", ""), R"({"started":false})");
  hold.unlock();
  for (int i = 0; i < 3000 && setup_->running(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(get("/api/setup"), R"({"state":"ready"})");
}

TEST_F(WsServer, SoakOfPhonesJoiningAndLeaving) {
  auto d = desktop();
  with_capture_display();
  int left = 0;
  int joined = 0;
  for (int round = 0; round < 6; ++round) {
    std::vector<std::unique_ptr<WsClient>> phones;
    for (int i = 0; i < 50; ++i) {
      phones.push_back(page());
      phones.back()->send({{"type", "register-mobile"}});
      phones.back()->send({{"type", "pointer"}, {"phase", "down"}, {"x", 0.5}, {"y", 0.5}});
      phones.back()->send_text("garbage");
      phones.back()->send({{"type", "ext"}, {"ext", "quillpad"}});
    }
    for (auto& p : phones) {
      p->next_of("your-id");
    }
    run(hub_->send_to_mobiles({{"type", "broadcast"}}));
    for (std::size_t i = 0; i < phones.size(); ++i) {
      if (i % 2 == 0) {
        phones[i]->close();
      }
    }
    phones.clear();  // the rest drop their sockets without a closing handshake
    while (left < (round + 1) * 50) {
      auto m = d->next();
      ASSERT_TRUE(m);
      if ((*m)["type"] == "mobile-left") {
        ++left;
      } else if ((*m)["type"] == "mobile-joined") {
        ++joined;
      }
    }
  }
  EXPECT_EQ(joined, 300);
  EXPECT_EQ(phones_registered(), 0u);
  EXPECT_TRUE(wait_for_connections(1));  // the desktop page's
  d->close();
  EXPECT_TRUE(wait_for_connections(0));
}

}  // namespace
