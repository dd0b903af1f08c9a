// The hub's cursor report, display watch and screen-activity report on the
// scripted platform. Phones are bare outgoing queues in the hub's registry, so
// each test reads exactly what a phone's writer would send.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hub/hub.h"
#include "hub/timers.h"
#include "platform/fake/fake.h"
#include "platform/fake/fake_capture.h"
#include "platform/fake/fake_cursor.h"
#include "platform/fake/fake_vdisplay.h"
#include "rt/runtime.h"
#include "support/hub_bed.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using rt::Json;

Json cursor_at(double x, double y) { return Json{{"type", "cursor"}, {"visible", true}, {"x", x}, {"y", y}}; }
Json cursor_hidden() { return Json{{"type", "cursor"}, {"visible", false}}; }
Json shape_without_png(std::uint32_t w, std::uint32_t h) {
  return Json{{"png", nullptr}, {"type", "cursor-shape"}, {"vdH", h}, {"vdW", w}};
}

void place_cursor(std::optional<platform::CursorPosition> p) {
  auto& c = platform::fake::cursor();
  std::lock_guard lk(c.mu);
  c.position = p;
}

int cursor_reads() {
  auto& c = platform::fake::cursor();
  std::lock_guard lk(c.mu);
  return c.position_reads;
}

// The scripted platform starts over for every test, before its bed is built.
struct TimerFakes {
  TimerFakes() {
    platform::fake::reset();
    platform::fake::reset_vdisplay();
    platform::fake::reset_cursor();
    platform::fake::reset_capture();
  }
};

// A hub without set-up or WebRTC: the timers need neither.
testsupport::HubBed::Options timer_bed() {
  testsupport::HubBed::Options o;
  o.with_setup = false;
  o.with_rtc = false;
  o.seams.h264_available = [] { return false; };
  o.seams.inject = [](const input::ScreenRect&, const input::PointerSample&) {};
  return o;
}

class Timers : public ::testing::Test, private TimerFakes {
 protected:
  void TearDown() override { EXPECT_TRUE(bed_.finish()); }

  template <class T>
  T run(rt::Task<T> t) {
    return bed_.run(std::move(t));
  }
  template <class F>
  void with_state(F f) {
    bed_.with_state(std::move(f));
  }
  hub::HubState state() {
    return run([](hub::Hub& h) -> rt::Task<hub::HubState> {
      auto st = co_await h.state.lock();
      co_return *st;
    }(*hub_));
  }

  // A registered phone: the receiving end of its outgoing queue.
  rt::Receiver<hub::WsMessage> add_phone(const std::string& id) {
    auto channel = rt::unbounded<hub::WsMessage>();
    hub::ClientHandle tx = channel.first;
    with_state([&](hub::HubState& st) {
      st.clients.insert_or_assign(id, tx);
      hub_->phone_count.send(st.clients.size());
    });
    return std::move(channel.second);
  }

  static std::vector<Json> drain(rt::Receiver<hub::WsMessage>& rx) {
    std::vector<Json> out;
    while (auto m = rx.try_recv()) {
      out.push_back(Json::parse(*m->text));
    }
    return out;
  }
  Json next(rt::Receiver<hub::WsMessage>& rx) {
    auto m = runtime_.block_on(rt::with_timeout(10s, rx.recv()));
    if (!m || !*m) {
      ADD_FAILURE() << "no message within 10 s";
      return nullptr;
    }
    return Json::parse(*(*m)->text);
  }

  void tick(hub::CursorReport& r, Clock::time_point now) { run(r.tick(*hub_, now)); }
  void bump() {
    with_state([](hub::HubState& st) { ++st.change_count; });
  }

  // The virtual display made on the scripted output, right of FAKE0.
  std::size_t make_virtual_display() {
    std::lock_guard lk(vd_->mu);
    EXPECT_TRUE(vd_->vd.create(2400, 1080, 60).ok());
    EXPECT_EQ(vd_->vd.method, "CGVirtualDisplay");
    return vd_->vd.find_display_index();
  }

  // Capture running on display `index` for the phones, following the virtual
  // display when it moves.
  void stream_following(std::size_t index) {
    capture_.start(runtime_.executor(), index, 30);
    with_state([&](hub::HubState& st) {
      st.streaming = true;
      st.auto_follow = true;
      st.capture_display = index;
    });
  }

  testsupport::HubBed bed_{timer_bed()};
  rt::Runtime& runtime_ = bed_.runtime;
  vdisplay::macos_backend::VDisplayHandle& vd_ = bed_.vd;
  capture::Capture& capture_ = bed_.capture;
  std::shared_ptr<hub::Hub>& hub_ = bed_.hub;
};

TEST_F(Timers, CursorReportReadsNothingWithoutPhones) {
  place_cursor(platform::CursorPosition{10, 10});
  with_state([](hub::HubState& st) {
    st.capture_display = 0;
    ++st.change_count;
  });
  hub::CursorReport report;
  tick(report, Clock::now());
  tick(report, Clock::now());
  EXPECT_EQ(cursor_reads(), 0);
}

// One phone through a sequence of cursor states: what each tick sends.
TEST_F(Timers, CursorReportSendsOnlyChanges) {
  auto phone = add_phone("aaaaaaaa");
  with_state([](hub::HubState& st) { st.capture_display = 0; });
  hub::CursorReport report;
  auto now = Clock::now();

  struct Step {
    const char* what;
    std::function<void()> act;
    std::vector<Json> sent;
  };
  const std::vector<Step> steps = {
      {"a reset with the cursor inside", [&] { place_cursor(platform::CursorPosition{960, 540}); bump(); },
       {shape_without_png(1920, 1080), cursor_at(0.5, 0.5)}},
      {"still", [] {}, {}},
      {"top-left pixel", [] { place_cursor(platform::CursorPosition{0, 0}); }, {cursor_at(0, 0)}},
      {"bottom-right pixel", [] { place_cursor(platform::CursorPosition{1919, 1079}); },
       {cursor_at(1919.0 / 1920, 1079.0 / 1080)}},
      {"leaves the display", [] { place_cursor(platform::CursorPosition{1920, 10}); }, {cursor_hidden()}},
      {"stays outside", [] { place_cursor(platform::CursorPosition{-1, 10}); }, {}},
      {"comes back", [] { place_cursor(platform::CursorPosition{96, 108}); }, {cursor_at(0.05, 0.1)}},
      {"switch off", [&] { run(hub_->set_show_cursor(false)); }, {cursor_hidden()}},
      {"still off", [] { place_cursor(platform::CursorPosition{97, 108}); }, {}},
      {"switch on", [&] { run(hub_->set_show_cursor(true)); },
       {shape_without_png(1920, 1080), cursor_at(97.0 / 1920, 0.1)}},
      {"position unreadable", [] { place_cursor(std::nullopt); }, {cursor_hidden()}},
      {"display resized, a second later",
       [&] {
         place_cursor(platform::CursorPosition{64, 72});
         auto& s = platform::fake::state();
         std::lock_guard lk(s.mu);
         s.monitors[0].width = 1280;
         s.monitors[0].height = 720;
         now += 1s;
       },
       {shape_without_png(1280, 720), cursor_at(0.05, 0.1)}},
      {"capture stopped", [&] { with_state([](hub::HubState& st) { st.capture_display.reset(); ++st.change_count; }); },
       {cursor_hidden()}},
  };
  for (const auto& step : steps) {
    step.act();
    tick(report, now);
    EXPECT_EQ(Json(drain(phone)), Json(step.sent)) << step.what;
  }
}

TEST_F(Timers, CursorPositionsAreFractions) {
  auto phone = add_phone("aaaaaaaa");
  with_state([](hub::HubState& st) { st.capture_display = 0; });
  place_cursor(platform::CursorPosition{0, 0});
  hub::CursorReport report;
  tick(report, Clock::now());
  auto sent = drain(phone);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(rt::dump(sent[1]), R"({"type":"cursor","visible":true,"x":0.0,"y":0.0})");
}

TEST_F(Timers, CursorShapeCarriesThePictureAndIsReadOnce) {
  {
    auto& c = platform::fake::cursor();
    std::lock_guard lk(c.mu);
    c.image = platform::CursorImage{"data:image/png;base64,iVBORw0KGgo=", 24, 32, 3, 5};
  }
  auto a = add_phone("aaaaaaaa");
  auto b = add_phone("bbbbbbbb");
  with_state([](hub::HubState& st) { st.capture_display = 0; });
  place_cursor(platform::CursorPosition{480, 270});
  hub::CursorReport report;
  for (int i = 0; i < 3; ++i) {
    bump();
    tick(report, Clock::now());
    const Json shape{{"h", 32},   {"hotX", 3},   {"hotY", 5},     {"png", "data:image/png;base64,iVBORw0KGgo="},
                     {"type", "cursor-shape"}, {"vdH", 1080}, {"vdW", 1920}, {"w", 24}};
    for (auto* phone : {&a, &b}) {
      EXPECT_EQ(Json(drain(*phone)), Json::array({shape, cursor_at(0.25, 0.25)}));
    }
  }
  auto& c = platform::fake::cursor();
  std::lock_guard lk(c.mu);
  EXPECT_EQ(c.image_reads, 1);
}

// The picture is read again when the display server reports a new cursor,
// at most every 250 ms, and sent only when it is another picture.
TEST_F(Timers, CursorShapeIsReadAgainOnAReportedChangeAndSentWhenNew) {
  auto set_cursor = [](const char* png, std::uint64_t changes) {
    auto& c = platform::fake::cursor();
    std::lock_guard lk(c.mu);
    c.image = platform::CursorImage{png, 24, 32, 3, 5};
    c.changes = changes;
  };
  auto reads = [] {
    auto& c = platform::fake::cursor();
    std::lock_guard lk(c.mu);
    return c.image_reads;
  };
  auto shape = [](const char* png) {
    return Json{{"h", 32},   {"hotX", 3},  {"hotY", 5},  {"png", png},
                {"type", "cursor-shape"}, {"vdH", 1080}, {"vdW", 1920}, {"w", 24}};
  };
  set_cursor("data:image/png;base64,QQ==", 1);
  auto phone = add_phone("aaaaaaaa");
  with_state([](hub::HubState& st) { st.capture_display = 0; });
  place_cursor(platform::CursorPosition{480, 270});
  hub::CursorReport report;
  const auto t0 = Clock::now();
  tick(report, t0);
  EXPECT_EQ(Json(drain(phone)), Json::array({shape("data:image/png;base64,QQ=="), cursor_at(0.25, 0.25)}));

  set_cursor("data:image/png;base64,QQ==", 2);  // reported, but the same picture
  tick(report, t0 + 300ms);
  EXPECT_TRUE(drain(phone).empty());
  EXPECT_EQ(reads(), 2);

  set_cursor("data:image/png;base64,Qg==", 3);  // an I-beam, 100 ms after the last read
  tick(report, t0 + 400ms);
  EXPECT_TRUE(drain(phone).empty());
  EXPECT_EQ(reads(), 2);
  tick(report, t0 + 560ms);
  EXPECT_EQ(Json(drain(phone)), Json::array({shape("data:image/png;base64,Qg==")}));
  EXPECT_EQ(reads(), 3);
  tick(report, t0 + 900ms);  // nothing new reported
  EXPECT_EQ(reads(), 3);
}

TEST_F(Timers, CursorReportRetriesAMissingDisplay) {
  auto phone = add_phone("aaaaaaaa");
  with_state([](hub::HubState& st) { st.capture_display = 3; });  // no such monitor
  place_cursor(platform::CursorPosition{10, 10});
  hub::CursorReport report;
  tick(report, Clock::now());
  EXPECT_EQ(Json(drain(phone)), Json::array({cursor_hidden()}));
  {
    auto& s = platform::fake::state();
    std::lock_guard lk(s.mu);
    for (std::uint64_t id = 2; id <= 4; ++id) {
      s.monitors.push_back(platform::Monitor{id, "FAKE", 1920 * std::int32_t(id - 1), 0, 1000, 500, false});
    }
  }
  place_cursor(platform::CursorPosition{3 * 1920 + 10, 10});
  tick(report, Clock::now());  // the failed lookup is tried again at once
  EXPECT_EQ(Json(drain(phone)), Json::array({shape_without_png(1000, 500), cursor_at(0.01, 0.02)}));
}

// A monitor added in front of the others moves the virtual display one place on.
void push_front_monitor() {
  auto& s = platform::fake::state();
  std::lock_guard lk(s.mu);
  s.monitors.insert(s.monitors.begin(), platform::Monitor{77, "LEFT", -1280, 0, 1280, 1024, false});
}

TEST_F(Timers, DisplayWatchFollowsTheVirtualDisplay) {
  const std::size_t vd_index = make_virtual_display();
  ASSERT_EQ(vd_index, 1u);
  auto phone = add_phone("aaaaaaaa");
  stream_following(vd_index);
  with_state([](hub::HubState& st) { st.rotated = true; });
  const auto before = state().change_count;

  run(hub::watch_display_tick(*hub_));  // nothing moved
  EXPECT_TRUE(drain(phone).empty());
  EXPECT_EQ(state().change_count, before);

  push_front_monitor();
  run(hub::watch_display_tick(*hub_));
  EXPECT_EQ(capture_.display(), std::optional<std::size_t>(2));
  EXPECT_EQ(state().capture_display, std::optional<std::size_t>(2));
  EXPECT_EQ(state().change_count, before + 1);
  EXPECT_EQ(Json(drain(phone)),
            Json::array({Json{{"rotated", true}, {"type", "stream-ready"}, {"url", "/stream"}, {"webrtc", false}}}));
}

TEST_F(Timers, DisplayWatchLeavesCaptureStartedThroughTheApiAlone) {
  const std::size_t vd_index = make_virtual_display();
  auto phone = add_phone("aaaaaaaa");
  EXPECT_EQ(run(hub_->start_capture(vd_index)), vd_index);  // auto_follow off
  EXPECT_EQ(Json(drain(phone)),  // the start's own word to the phones
            Json::array({Json{{"rotated", false}, {"type", "stream-ready"}, {"url", "/stream"}, {"webrtc", false}}}));
  push_front_monitor();
  run(hub::watch_display_tick(*hub_));
  EXPECT_EQ(capture_.display(), std::optional<std::size_t>(vd_index));
  EXPECT_EQ(state().capture_display, std::optional<std::size_t>(vd_index));
  EXPECT_TRUE(drain(phone).empty());
}

TEST_F(Timers, DisplayWatchWaitsWhileTheVirtualDisplayIsBusy) {
  const std::size_t vd_index = make_virtual_display();
  auto phone = add_phone("aaaaaaaa");
  stream_following(vd_index);
  push_front_monitor();
  {
    std::lock_guard busy(vd_->mu);
    run(hub::watch_display_tick(*hub_));
  }
  EXPECT_EQ(capture_.display(), std::optional<std::size_t>(vd_index));
  EXPECT_TRUE(drain(phone).empty());
  run(hub::watch_display_tick(*hub_));  // free again: the move is picked up
  EXPECT_EQ(capture_.display(), std::optional<std::size_t>(vd_index + 1));
}

TEST_F(Timers, AVirtualDisplayThatVanishedIsLostUntilMadeAgain) {
  const std::size_t vd_index = make_virtual_display();
  auto phone = add_phone("aaaaaaaa");
  stream_following(vd_index);
  {
    auto& s = platform::fake::state();
    std::lock_guard lk(s.mu);
    s.monitors.pop_back();  // the output went away behind our back
  }
  run(hub::watch_display_tick(*hub_));
  EXPECT_FALSE(capture_.is_running());
  EXPECT_TRUE(state().display_lost);
  EXPECT_EQ(state().capture_display, std::optional<std::size_t>(vd_index));  // where it comes back
  EXPECT_TRUE(state().streaming);
  EXPECT_EQ(Json(drain(phone)), Json::array({Json{{"reason", "display-lost"}, {"type", "stream-stopped"}}}));
}

TEST_F(Timers, IdleMillisecondsRoundDown) {
  const auto t = Clock::now();
  EXPECT_EQ(hub::idle_ms(t, t + 1500ms), 1500u);
  EXPECT_EQ(hub::idle_ms(t, t + 999us), 0u);
  EXPECT_EQ(hub::idle_ms(t, t + 5s + 999999ns), 5000u);
  EXPECT_EQ(hub::idle_ms(t + 1ms, t), 0u);  // a change recorded in the future
}

TEST_F(Timers, ScreenActivityOnlyWhileCapturing) {
  auto phone = add_phone("aaaaaaaa");
  run(hub::screen_activity_tick(*hub_));
  EXPECT_TRUE(drain(phone).empty());

  const auto started = Clock::now();
  capture_.start(runtime_.executor(), 0, 30);
  run(hub::screen_activity_tick(*hub_));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  auto sent = drain(phone);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["type"], "screen-activity");
  ASSERT_TRUE(sent[0]["idleMs"].is_number_unsigned());
  EXPECT_LE(sent[0]["idleMs"].get<std::int64_t>(), elapsed);

  run(capture_.stop_and_wait());
  run(hub::screen_activity_tick(*hub_));
  EXPECT_TRUE(drain(phone).empty());
}

// The three tasks on their own clocks; they never keep the hub alive.
TEST_F(Timers, TasksRunOnTheirClocksAndEndWithTheHub) {
  auto phone = add_phone("aaaaaaaa");
  with_state([](hub::HubState& st) { st.capture_display = 0; });
  place_cursor(platform::CursorPosition{960, 540});
  capture_.start(runtime_.executor(), 0, 30);
  std::weak_ptr<hub::Hub> weak = hub_;
  auto cursor = rt::spawn_joinable(runtime_.executor(), hub::report_cursor(weak));
  auto activity = rt::spawn_joinable(runtime_.executor(), hub::report_screen_activity(weak));
  auto watch = rt::spawn_joinable(runtime_.executor(), hub::watch_display(weak));

  // Each task's first message comes; a slow run may see the activity
  // report's next one (5 s later) among them.
  auto type_of = [](const Json& m) { return m.is_object() ? m.value("type", "") : std::string(); };
  std::set<std::string> types;
  for (int i = 0; i < 10 && types.size() < 3; ++i) {
    types.insert(type_of(next(phone)));
  }
  EXPECT_EQ(types, (std::set<std::string>{"cursor", "cursor-shape", "screen-activity"}));

  // The cursor moves: the next tick (4 ms later) tells.
  place_cursor(platform::CursorPosition{0, 0});
  Json moved;
  for (int i = 0; i < 10 && type_of(moved) != "cursor"; ++i) {
    moved = next(phone);
  }
  EXPECT_EQ(moved, cursor_at(0, 0));

  // Each task finds the hub gone at its next tick, the screen activity's up
  // to a whole period after the reset: a limit of one period fails whenever
  // its timer wakes a little late.
  hub_.reset();
  for (auto* task : {&cursor, &activity, &watch}) {
    EXPECT_TRUE(runtime_.block_on(task->join(hub::SCREEN_ACTIVITY_PERIOD + 5s)));
  }
  EXPECT_TRUE(weak.expired());
}

// Without a phone the reports wait (they do not tick for nobody); the first
// phone to register gets the cursor and the screen's activity, and when the
// last one leaves they wait again while the hub lives.
TEST_F(Timers, ReportsWaitForAPhoneAndServeTheFirstOne) {
  with_state([](hub::HubState& st) { st.capture_display = 0; });
  place_cursor(platform::CursorPosition{960, 540});
  capture_.start(runtime_.executor(), 0, 30);
  std::weak_ptr<hub::Hub> weak = hub_;
  auto cursor = rt::spawn_joinable(runtime_.executor(), hub::report_cursor(weak));
  auto activity = rt::spawn_joinable(runtime_.executor(), hub::report_screen_activity(weak));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cursor_reads(), 0);

  for (const std::string id : {"aaaaaaaa", "bbbbbbbb"}) {
    SCOPED_TRACE(id);
    auto phone = add_phone(id);
    bump();  // as a registration does
    std::vector<std::string> types;
    for (int i = 0; i < 3; ++i) {
      types.push_back(next(phone).value("type", ""));
    }
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<std::string>{"cursor", "cursor-shape", "screen-activity"}));
    with_state([&](hub::HubState& st) {
      st.clients.erase(id);
      hub_->phone_count.send(st.clients.size());
    });
  }

  // As above: the screen activity may be in the middle of its period.
  hub_.reset();
  for (auto* task : {&cursor, &activity}) {
    EXPECT_TRUE(runtime_.block_on(task->join(hub::SCREEN_ACTIVITY_PERIOD + 5s)));
  }
}

}  // namespace

// The display server stops answering (platform::monitors() fails).
void server_answers(bool yes) {
  auto& s = platform::fake::state();
  std::lock_guard lk(s.mu);
  s.monitors_error = yes ? std::string() : std::string("cannot open display :9");
}

TEST_F(Timers, ALostDisplayServerStopsTheStreamAndItsReturnBringsItBack) {
  const std::size_t vd_index = make_virtual_display();
  auto phone = add_phone("aaaaaaaa");
  stream_following(vd_index);
  with_state([](hub::HubState& st) {
    st.screens["aaaaaaaa"] = hub::PhoneScreen{1080, 2400, 60.0, 1};
    st.screens_told = 1;
    st.vd_asked = hub::DisplaySize{2400, 1080};
  });
  hub::ServerWatch watch;
  server_answers(false);
  EXPECT_FALSE(run(hub::watch_server_tick(*hub_, watch)));  // one miss is not yet a loss
  EXPECT_TRUE(drain(phone).empty());
  EXPECT_TRUE(capture_.is_running());
  EXPECT_FALSE(run(hub::watch_server_tick(*hub_, watch)));
  EXPECT_EQ(Json(drain(phone)), Json::array({Json{{"reason", "display-lost"}, {"type", "stream-stopped"}}}));
  EXPECT_FALSE(capture_.is_running());
  EXPECT_TRUE(state().display_lost);
  EXPECT_TRUE(state().streaming);
  EXPECT_FALSE(run(hub::watch_server_tick(*hub_, watch)));  // told once
  EXPECT_TRUE(drain(phone).empty());

  // The server that comes back has none of our display, and names its output anew.
  {
    auto& s = platform::fake::state();
    std::lock_guard lk(s.mu);
    s.monitors.pop_back();
  }
  int claims = 0;
  {
    std::lock_guard lk(platform::fake::vdisplay().mu);
    platform::fake::vdisplay().output_id = 201;
    claims = platform::fake::vdisplay().claims;
  }
  server_answers(true);
  EXPECT_TRUE(run(hub::watch_server_tick(*hub_, watch)));
  EXPECT_EQ(Json(drain(phone)),
            Json::array({Json{{"rotated", false}, {"type", "stream-ready"}, {"url", "/stream"}, {"webrtc", false}}}));
  EXPECT_TRUE(capture_.is_running());
  EXPECT_FALSE(state().display_lost);
  {
    std::lock_guard lk(platform::fake::vdisplay().mu);
    EXPECT_EQ(platform::fake::vdisplay().claims, claims + 1);  // made again, not only resized
  }
  EXPECT_EQ(state().capture_display, std::optional<std::size_t>(vd_index));
  EXPECT_EQ(capture_.display(), std::optional<std::size_t>(vd_index));
  // And it is followed as before: nothing more to do at the next ticks.
  run(hub::watch_display_tick(*hub_));
  EXPECT_TRUE(drain(phone).empty());
  EXPECT_TRUE(capture_.is_running());
}

TEST_F(Timers, ALostDisplayServerWithNothingStreamingTellsNobody) {
  auto phone = add_phone("aaaaaaaa");
  hub::ServerWatch watch;
  server_answers(false);
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(run(hub::watch_server_tick(*hub_, watch)));
  }
  EXPECT_TRUE(state().display_lost);
  server_answers(true);
  EXPECT_TRUE(run(hub::watch_server_tick(*hub_, watch)));
  EXPECT_FALSE(state().display_lost);
  EXPECT_TRUE(drain(phone).empty());
  EXPECT_FALSE(capture_.is_running());
}
