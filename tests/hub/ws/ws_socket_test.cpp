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

#include <boost/beast/websocket/rfc6455.hpp>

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
#include "support/app_bed.h"
#include "support/server_fixture.h"
#include "support/ws_page.h"

namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// One page's WebSocket whose reads fail the test when nothing comes in 10 s.
class WsClient : public testsupport::WsPage {
 public:
  using WsPage::WsPage;
  // Hides the base's reader. An empty result has two causes: the connection ended, which is left
  // for the caller to judge, or 10 s passed in silence, which is already recorded as a failure
  // here.
  std::optional<rt::Json> next() {
    auto v = WsPage::next(10s);
    if (!v && timed_out()) {
      ADD_FAILURE() << "no message within 10 s";
    }
    return v;
  }
  // The next message, which must be of this type.
  rt::Json next_of(const std::string& type) {
    // Takes exactly one message and skips none, so a test using this also checks order: an
    // unexpected message in between fails the type check. The failure is not fatal, and the wrong
    // message is still returned.
    auto v = next();
    if (!v) {
      ADD_FAILURE() << "connection ended, wanted " << type;
      return nullptr;
    }
    EXPECT_EQ(v->value("type", ""), type) << v->dump();
    return *v;
  }
  bool closed_by_server() { return wait_closed_by_server(10s); }
};

// The scripted platform starts over for every test, before its bed is built.
struct WsFakes {
  // Runs as a base class constructor of the fixture, so the resets come before the fixture's
  // members, bed_ among them, are constructed.
  WsFakes() {
    platform::fake::reset();
    platform::fake::reset_vdisplay();
    platform::fake::reset_input();
  }
};

// The hub with its real seams (the encoder probe included) behind the real server.
testsupport::HubBed::Options real_seams() { return {}; }

// Runs each test against a server on its own port, with scripted platform fakes underneath and
// real WebSocket and HTTP clients on top. The helpers open pages that have already registered and
// had their greeting read, so a test's next read sees only what the test caused. Assertions then
// combine three views: the messages pages receive, the hub's own state, and the calls the fakes
// recorded. The reference members alias parts of bed_ and must stay declared after it.
class WsServer : public ::testing::Test, private WsFakes {
 protected:
  void SetUp() override {
    // The key goes in before the server starts, since every page and request of the fixture
    // presents key_.
    server::auth::install_key(key_);
    port_ = bed_.serve();
  }
  void TearDown() override {
    // The pages are locals of the test body, so they are destroyed before this runs and the count
    // can reach zero. A page kept as a fixture member would still be connected here.
    EXPECT_TRUE(bed_.wait_connections(0));
    EXPECT_TRUE(bed_.stop_serving());
    EXPECT_TRUE(bed_.finish());
  }

  std::unique_ptr<WsClient> page() { return std::make_unique<WsClient>(port_, key_); }
  std::unique_ptr<WsClient> desktop() {
    auto d = page();
    d->send({{"type", "register-host"}});
    // Reads only the status. Phones registered earlier are announced after it, so a test that
    // opens its phones first still has those "mobile-joined" messages to read.
    d->next_of("vd-status");
    return d;
  }
  // Returns after both greeting messages are read; pass id to learn the name under which the hub
  // announces this phone to the desktop.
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

  void make_ready() { ASSERT_TRUE(bed_.make_ready()); }

  template <class T>
  T run(rt::Task<T> t) {
    return bed_.run(std::move(t));
  }
  std::size_t phones_registered() { return bed_.state().clients.size(); }
  bool wait_for_connections(std::size_t n) { return bed_.wait_connections(n); }

  // Sends the fixture's key_, not the current key of the server. A status other than 200 is
  // recorded as a failure, but the body is still returned for the caller's own comparison.
  std::string http(boost::beast::http::verb method, const std::string& target, const std::string& body) {
    std::vector<std::pair<std::string, std::string>> headers{{"x-quillmar-key", key_}};
    if (method == boost::beast::http::verb::post) {
      headers.emplace_back("content-type", "application/json");
    }
    auto res = servertest::fetch(port_, method, target, std::move(headers), body);
    EXPECT_EQ(res.result(), boost::beast::http::status::ok) << target << ": " << res.body();
    return res.body();
  }
  std::string get(const std::string& target) { return http(boost::beast::http::verb::get, target, ""); }
  std::string post(const std::string& target, const std::string& body) {
    return http(boost::beast::http::verb::post, target, body);
  }
  void with_capture_display() {
    // Only the hub's state is changed; no capture is started by this.
    bed_.with_state([](hub::HubState& st) { st.capture_display = 0; });
  }

  std::string key_ = "0123456789abcdef0123456789abcdef";
  testsupport::AppBed bed_{real_seams()};
  std::shared_ptr<setup::Setup>& setup_ = bed_.setup;
  std::shared_ptr<hub::Hub>& hub_ = bed_.hub;
  vdisplay::macos_backend::VDisplayHandle& vd_ = bed_.vd;
  const std::filesystem::path dir_ = bed_.home.dir();
  std::uint16_t port_ = 0;
};

TEST_F(WsServer, RegisterMobileGetsExactlyItsIdThenThePanelView) {
  // Uses page() and plain next(), not phone(), because the helper would swallow the very messages
  // under test.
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
  // Both phones were there before the desktop, and the order in which it hears of them is not
  // fixed, hence a set.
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

// Beast answers a ping only while a read is in progress on the client. The silent phone never
// reads after its greeting, so its pings stay unanswered although its socket is still open.
TEST_F(WsServer, APhoneThatAnswersNothingIsLetGoWithin15Seconds) {
  auto d = desktop();
  std::string silent_id;
  auto silent = phone(&silent_id);  // its network drops: it reads nothing and answers no ping
  auto awake = phone();
  d->next_of("mobile-joined");
  d->next_of("mobile-joined");
  const auto cut = std::chrono::steady_clock::now();
  // A phone that stays but has nothing to say: it reads, so the pings are answered.
  std::optional<rt::Json> woke;
  // Calls the base's reader for a 30 s limit in place of 10 s, as this phone hears nothing until
  // the marker. The thread keeps a read pending all that time.
  std::thread reading([&] { woke = awake->testsupport::WsPage::next(30s); });
  auto left = d->next_of_skipping("mobile-left", 20s);
  const auto waited = std::chrono::steady_clock::now() - cut;
  // The marker ends the awake phone's read; without it the join below would wait out the 30 s.
  run(hub_->send_to_mobiles({{"type", "marker"}}));
  reading.join();
  EXPECT_EQ(left.value("id", ""), silent_id);
  // The 15 s of the rule plus 2 s of slack. The wait above allows 20 s, so a late departure is
  // still measured and reported here.
  EXPECT_LE(waited, 17s);
  ASSERT_TRUE(woke.has_value());
  EXPECT_EQ(woke->value("type", ""), "marker");
  EXPECT_EQ(phones_registered(), 1u);
  EXPECT_TRUE(awake->ping_answered(5s));
}

TEST_F(WsServer, GarbageBinaryAndPingGetNoAnswer) {
  auto p = page();
  p->send_text("{{{ not json");
  // The length is given because the first byte is NUL, where construction from a plain C string
  // would stop.
  p->send_binary(std::string("\x00\x01\x02", 3));
  p->send_binary(R"({"type":"register-mobile"})");
  p->ping();
  p->send_text(R"({"type":"no-such-type"})");
  p->send({{"type", "register-mobile"}});
  p->next_of("your-id");  // the first message: nothing answered what came before
  p->next_of("panel-view");
  EXPECT_EQ(phones_registered(), 1u);
}

// Both pages connected with the same old key, so what separates them is their role: the phone is
// cut off, the desktop stays.
TEST_F(WsServer, KeyRegenerationClosesPhonesAndKeepsTheDesktop) {
  auto d = desktop();
  std::string id;
  auto p = phone(&id);
  d->next_of("mobile-joined");

  ASSERT_TRUE(run(rt::run_blocking([] { return server::auth::regenerate_key().ok(); })));

  EXPECT_TRUE(p->closed_by_server());
  // Beast's value for a close that brought no status code.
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
  // The expected message is built with the hub's own answer about WebRTC, because the real encoder
  // probe depends on the machine running the test.
  EXPECT_EQ(p->next_of("stream-ready"), hub::stream_ready(false, run(hub_->webrtc_available())));
  // The other phone sent no device-info, yet it is told about the stream too.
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
  // Discards whatever input was recorded so far, so the list taken below holds this press alone.
  platform::fake::take_input_calls();
  p->send({{"type", "pointer"}, {"phase", "down"}, {"x", 0.5}, {"y", 0.5}});
  p->send({{"type", "pointer"}, {"phase", "move"}, {"x", 0.25}, {"y", 0.75}});
  p->close();
  // The release is made as the connection ends, so the calls are taken only once it is gone.
  ASSERT_TRUE(wait_for_connections(0));
  auto calls = platform::fake::take_input_calls();
  // The phone sent two events and never an "up"; the third call is the hub's release, and a fourth
  // would be a second one.
  ASSERT_EQ(calls.size(), 3u);
  auto* down = std::get_if<platform::fake::MouseCall>(&calls[0]);
  auto* drag = std::get_if<platform::fake::MouseCall>(&calls[1]);
  auto* up = std::get_if<platform::fake::MouseCall>(&calls[2]);
  ASSERT_TRUE(down && drag && up);
  EXPECT_EQ(down->type, platform::MouseEventType::LeftDown);
  EXPECT_EQ(drag->type, platform::MouseEventType::Dragged);
  EXPECT_EQ(up->type, platform::MouseEventType::LeftUp);
  // The release lands where the drag ended, at 0.25 and 0.75 of the display, not where the press
  // began at 0.5 and 0.5.
  EXPECT_EQ(up->x, drag->x);
  EXPECT_EQ(up->y, drag->y);
}

TEST_F(WsServer, SwitchRoutesPersistAndStateReflectsThem) {
  EXPECT_EQ(post("/api/cursor", R"({"show":false})"), R"({"ok":true,"showCursor":false})");
  EXPECT_EQ(post("/api/pen", R"({"on":false})"), R"({"ok":true,"penPressure":false})");
  EXPECT_EQ(post("/api/high-fps", R"({"on":true})"), R"({"fps":60,"highFps":true,"ok":true})");
  auto state = rt::Json::parse(get("/api/state"));
  // The state shows penPressure as null although the route was just given false; the stored value
  // is checked in the settings file below.
  EXPECT_EQ(rt::dump(state),
            R"({"fps":60,"highFps":true,"mobileHz":0.0,"penPressure":null,"phase":"idle","rotated":false,)"
            R"("showCursor":false,"vdH":0,"vdW":0,"webrtcAvailable":)" +
                std::string(run(hub_->webrtc_available()) ? "true" : "false") + "}");
  auto saved = rt::Json::parse(*rt::read_file(dir_ / ".config" / "Quillmar" / "settings.json"));
  EXPECT_EQ(saved["showCursor"], false);
  EXPECT_EQ(saved["penPressure"], false);
  EXPECT_EQ(saved["highFps"], true);
  EXPECT_FALSE(input::PEN_PRESSURE.load());
  // This switch is global to the process, so it is put back for later tests. Doing so before
  // read_switches() also shows that the false found there comes from the file and not from this
  // variable.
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
  // A body without "ext" clears the view: phones receive an explicit null.
  EXPECT_EQ(post("/api/panel-view", R"({})"), R"({"ok":true})");
  EXPECT_EQ(rt::dump(p->next_of("panel-view")), R"({"ext":null,"type":"panel-view"})");
  // The desktop page's next message is the next phone, not a panel view.
  auto q = phone();
  // A panel view sent to the desktop would be queued ahead of this message and fail the type
  // check, so no timed wait for silence is needed.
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
  // The reply says only that an attempt began; its outcome is readable once set-up is idle.
  EXPECT_EQ(post("/api/setup/retry", ""), R"({"started":true})");
  ASSERT_TRUE(setup_->wait_idle(30s));
  auto failed = rt::Json::parse(get("/api/setup"));
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_EQ(failed["message"], "仮想ディスプレイを作成できませんでした");
  EXPECT_TRUE(failed["hint"].is_string());
  EXPECT_NE(failed["detail"].get<std::string>().find("no display server"), std::string::npos);
  EXPECT_EQ(failed.size(), 4u);
  // Clears both scripted failures so that the next attempt can succeed.
  platform::fake::reset();
  platform::fake::reset_vdisplay();
  std::unique_lock hold(vd_->mu);  // keeps the next attempt running
  EXPECT_EQ(post("/api/setup/retry", ""), R"({"started":true})");
  EXPECT_EQ(post("/api/setup/retry", ""), R"({"started":false})");
  // Must come before the wait below, since the running attempt needs this lock to finish.
  hold.unlock();
  ASSERT_TRUE(setup_->wait_idle(30s));
  EXPECT_EQ(get("/api/setup"), R"({"state":"ready"})");
}

// Six rounds of 50 phones, each leaving with a press held and messages unread, must leave no
// registration or connection behind.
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
    // Waits until all 50 are registered, so the broadcast goes out to the full round.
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
    // The count runs over all rounds, so the targets are 50, 100 and so on up to 300. Joins and
    // departures may arrive interleaved, so both are counted in one loop.
    while (left < (round + 1) * 50) {
      auto m = d->next();
      // Ends the test when the desktop's connection closes or falls silent; the loop would
      // otherwise never reach its target.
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
