/*
 * Drives the GNOME Wayland side of the platform layer against one desktop session, started once
 * and shared by the tests. The first tests call the platform functions in this process: they claim
 * a virtual display, apply a size, find it in the monitor list, then grab its picture or post
 * input that a Wayland client prints back. The later ones run the whole program on a separate
 * session bus with a fake desktop portal, and judge it by its log, its HTTP and WebSocket answers
 * and the calls the portal wrote down. The virtual display is state of the whole process, so it is
 * released after each test.
 */
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "platform/backend.h"
#include "platform/capture.h"
#include "platform/display.h"
#include "platform/gnome/desktop.h"
#include "platform/gnome/picture_stream.h"
#include "platform/input.h"
#include "platform/keycodes.h"
#include "platform/permissions.h"
#include "platform/typing.h"
#include "platform/vdisplay.h"
#include "platform/windows.h"
#include "rt/json.h"
#include "support/gnome_session.h"
#include "support/process.h"
#include "support/program.h"
#include "support/xserver.h"

#include <sys/stat.h>

using namespace std::chrono_literals;
using testsupport::GnomeSession;
using testsupport::Proc;

namespace {

// The size of the session's one real monitor. Tests rely on it beyond the first: the virtual
// monitor is expected to start at x = 1280, and the mirrored picture to be 1280 by 720.
constexpr std::uint32_t PHYSICAL_W = 1280;
constexpr std::uint32_t PHYSICAL_H = 720;

// Gives the first monitor with another name than the one passed, so "Meta-0", the real monitor,
// leads to the virtual one. A failed listing and a list without such a monitor both give nullopt.
std::optional<platform::Monitor> listed(const std::string& not_named) {
  auto list = platform::monitors();
  if (!list) {
    return std::nullopt;
  }
  for (const auto& m : *list) {
    if (m.name != not_named) {
      return m;
    }
  }
  return std::nullopt;
}

// The session is static because starting a compositor for each test would be slow. What a test
// changes in it is therefore seen by the next unless it is undone.
class Gnome : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { session_.emplace(GnomeSession::start(PHYSICAL_W, PHYSICAL_H)); }
  // The display is released while the compositor still runs; after the reset there would be no
  // session left to release it in.
  static void TearDownTestSuite() {
    (void)platform::vdisplay_release({});
    session_.reset();
  }
  // Runs even when a failed ASSERT ended the test early, so the next one starts with the real
  // monitor alone. The result is dropped, as a test may have claimed nothing or released the
  // display itself.
  void TearDown() override { (void)platform::vdisplay_release({}); }
  static std::optional<GnomeSession> session_;
};
std::optional<GnomeSession> Gnome::session_;

TEST_F(Gnome, ChoosesTheGnomeWaylandBackendAndTheCompositorsMonitors) {
  const auto& chosen = platform::desktop_backend();
  EXPECT_EQ(chosen.backend, platform::Backend::GnomeWayland) << chosen.reason;
  EXPECT_EQ(platform::capture_backend_label(), "pipewire");
  auto list = platform::monitors();
  ASSERT_TRUE(list.ok()) << list.error().chain();
  // Fatal, since the lines below index the first entry.
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "Meta-0");
  EXPECT_EQ((*list)[0].width, PHYSICAL_W);
  EXPECT_EQ((*list)[0].height, PHYSICAL_H);
  EXPECT_TRUE((*list)[0].primary);
  auto perms = platform::permissions();
  EXPECT_TRUE(perms.screen_capture);
  EXPECT_TRUE(perms.accessibility);
  // What a Wayland compositor keeps from its clients answers as no manager.
  auto front = platform::front_window();
  // Checked before std::get, which throws when the variant holds another type.
  ASSERT_TRUE(std::holds_alternative<platform::WindowError>(front));
  EXPECT_EQ(std::get<platform::WindowError>(front).fault, platform::WindowFault::NoWindowManager);
  EXPECT_FALSE(platform::front_program());
}

TEST_F(Gnome, VirtualMonitorTakesThePhonesSizeFollowsARotationAndGoesOnRelease) {
  ASSERT_TRUE(platform::vdisplay_supported());
  auto out = platform::vdisplay_claim();
  ASSERT_TRUE(out.ok()) << out.error().chain();
  ASSERT_TRUE(platform::vdisplay_apply(*out, 800, 1200, 60).ok());
  auto v = listed("Meta-0");
  ASSERT_TRUE(v);
  // The claim gives the id before the display has a size. The same id must come back from the
  // list, from virtual_display_monitor and after the rotation, so that users of the display need
  // not look it up again.
  EXPECT_EQ(v->id, out->id);
  EXPECT_EQ(v->width, 800u);
  EXPECT_EQ(v->height, 1200u);
  EXPECT_EQ(v->x, std::int32_t(PHYSICAL_W));  // right of the existing monitor
  auto st = platform::vdisplay_state(*out);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->online);
  auto shown = platform::virtual_display_monitor();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->id, out->id);

  // The phone turned: the same display, the other way round.
  ASSERT_TRUE(platform::vdisplay_apply(*out, 1200, 800, 60).ok());
  auto list = platform::monitors();
  ASSERT_TRUE(list.ok());
  // Two monitors, the real one and the turned one: a third would mean that the new size added a
  // monitor without removing the one before it.
  ASSERT_EQ(list->size(), 2u) << "the old virtual monitor stayed";
  v = listed("Meta-0");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->id, out->id);
  EXPECT_EQ(v->width, 1200u);
  EXPECT_EQ(v->height, 800u);

  ASSERT_TRUE(platform::vdisplay_release(*out).ok());
  list = platform::monitors();
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->size(), 1u);
  // After the release there is no virtual monitor to report, and the list above is back to the
  // real one.
  EXPECT_FALSE(platform::virtual_display_monitor());
}

TEST_F(Gnome, AWaylandClientsPictureIsCapturedAndInputReachesIt) {
  auto out = platform::vdisplay_claim();
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(platform::vdisplay_apply(*out, 640, 480, 60).ok());
  auto v = listed("Meta-0");
  ASSERT_TRUE(v);
  // The client covers the whole virtual monitor in one colour, so the middle pixel is enough to
  // tell its picture from the bare desktop.
  auto client = testsupport::gnome_client(v->x, v->y, v->width, v->height, "20c040");
  ASSERT_TRUE(client->wait_for_stdout("ready\n", 20s)) << client->out() << client->err();

  platform::ScreenGrabber grabber;
  std::optional<platform::RgbaImage> image;
  // The first grabs may show the desktop before the client is drawn, so up to 100 tries are made
  // 50 ms apart, at least 5 s in all. A grab that fails ends the test at once instead of being
  // tried again.
  for (int i = 0; i < 100; ++i) {
    auto got = grabber.grab(out->id);
    ASSERT_TRUE(got.ok()) << got.error().chain();
    // Index of the middle pixel at four bytes each: for 640 by 480 it is (240 * 640 + 320) * 4 =
    // 615680. The cast comes first so that the product is computed in size_t.
    const auto* px = &got->pixels[(std::size_t(got->height / 2) * got->width + got->width / 2) * 4];
    if (px[0] == 0x20 && px[1] == 0xc0 && px[2] == 0x40) {
      image = std::move(*got);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(image) << "the client's colour never reached the picture";
  EXPECT_EQ(image->width, 640u);
  EXPECT_EQ(image->height, 480u);

  // Pictures come on damage: a still screen sends none, so the wait runs out;
  // a wake-up ends it, and so does a change (the pointer, drawn in).
  platform::GrabWake wake;
  for (int i = 0; i < 20; ++i) {  // the client's first frames may still come
    // Waits until 300 ms pass without a change. After a change the picture is grabbed before the
    // next wait, for at most 20 rounds.
    auto settle = grabber.wait_change(out->id, 300ms, wake);
    ASSERT_TRUE(settle.ok());
    if (*settle == platform::ScreenChange::TimedOut) {
      break;
    }
    ASSERT_TRUE(grabber.grab(out->id).ok());
  }
  // The loop can also end by its count, so the quiet screen is asserted here on its own.
  auto still = grabber.wait_change(out->id, 300ms, wake);
  ASSERT_TRUE(still.ok()) << still.error().chain();
  EXPECT_EQ(*still, platform::ScreenChange::TimedOut);
  // The wake-up is sent before the wait starts and must not be lost: the wait has to report it
  // instead of running for its 5 s.
  wake.notify();
  auto woken = grabber.wait_change(out->id, 5s, wake);
  ASSERT_TRUE(woken.ok());
  EXPECT_EQ(*woken, platform::ScreenChange::Woken);
  // The wait leaves the wake-up pending. Taking it here clears it, so that the next wait can end
  // by the pointer's change and not by this old signal.
  EXPECT_TRUE(wake.take());
  ASSERT_TRUE(platform::post_mouse(platform::MouseEventType::Moved, v->x + 300, v->y + 200).ok());
  auto changed = grabber.wait_change(out->id, 5s, wake);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, platform::ScreenChange::Changed);

  // Pointer: absolute on the virtual monitor, then a click and a scroll.
  ASSERT_TRUE(platform::post_mouse(platform::MouseEventType::Moved, v->x + 100, v->y + 50).ok());
  EXPECT_TRUE(client->wait_for_stdout("motion 100 50\n", 5s)) << client->out();
  ASSERT_TRUE(platform::post_mouse(platform::MouseEventType::LeftDown, v->x + 120, v->y + 60).ok());
  ASSERT_TRUE(platform::post_mouse(platform::MouseEventType::LeftUp, v->x + 120, v->y + 60).ok());
  EXPECT_TRUE(client->wait_for_stdout("press 1 120 60\n", 5s)) << client->out();
  EXPECT_TRUE(client->wait_for_stdout("release 1 120 60\n", 5s)) << client->out();
  ASSERT_TRUE(platform::post_scroll(platform::ScrollDirection::Down).ok());
  EXPECT_TRUE(client->wait_for_stdout("scroll down\n", 5s)) << client->out();
  // Relative to where the click left the pointer: 120 + 10 and 60 + 5 give 130 and 65.
  ASSERT_TRUE(platform::move_pointer_by(10, 5).ok());
  EXPECT_TRUE(client->wait_for_stdout("motion 130 65\n", 5s)) << client->out();

  // Keys by position on the compositor's layout, then text.
  auto layout = platform::layout_map();
  ASSERT_TRUE(layout.contains(U'a'));
  EXPECT_EQ(layout.at(U'a'), (platform::LayoutKey{0x00, false, false}));
  // The capital is the same key as the small letter with the second field set, the one for shift.
  EXPECT_EQ(layout.at(U'A'), (platform::LayoutKey{0x00, true, false}));
  ASSERT_TRUE(platform::post_key(0x00, true).ok());  // the key of "a"
  ASSERT_TRUE(platform::post_key(0x00, false).ok());
  EXPECT_TRUE(client->wait_for_stdout("key a 97\n", 5s)) << client->out();
  // The text needs a shifted letter, a plain one, a shifted sign and a line break, which must
  // arrive as the Return key.
  ASSERT_TRUE(platform::post_text(U"Hi!\n", [] { return false; }).ok());
  // The two lines are looked for as one text, so the letters must arrive in this order with
  // nothing printed between them.
  EXPECT_TRUE(client->wait_for_stdout("key H 72\nkey i 105\n", 5s)) << client->out();
  EXPECT_TRUE(client->wait_for_stdout("key exclam 33\n", 5s)) << client->out();
  EXPECT_TRUE(client->wait_for_stdout("key Return 13\n", 5s)) << client->out();
}

// The colour at the middle of a grab of `id` becomes `rgb` within 5 s.
bool grabs_colour(platform::ScreenGrabber& grabber, std::uint64_t id, std::array<std::uint8_t, 3> rgb) {
  for (int i = 0; i < 100; ++i) {
    auto got = grabber.grab(id);
    if (!got.ok()) {
      // A fatal assertion needs a function that returns void, so the failure is recorded by hand.
      // Running out of tries records nothing and leaves the verdict to the caller.
      ADD_FAILURE() << got.error().chain();
      return false;
    }
    const auto* px = &got->pixels[(std::size_t(got->height / 2) * got->width + got->width / 2) * 4];
    if (px[0] == rgb[0] && px[1] == rgb[1] && px[2] == rgb[2]) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Finds the virtual display's stream under the desktop's lock and returns a shared pointer, which
// keeps the object alive after the lock is released. It is nullptr when there is no such stream.
// Holding it does not count as grabbing: the test below keeps it while expecting the stream to
// stop.
std::shared_ptr<platform::gnome::PictureStream> virtual_stream() {
  auto& d = platform::gnome::Desktop::get();
  std::lock_guard lk(d.mutex());
  auto p = d.pictures_of(platform::gnome::VIRTUAL_ID);
  return p ? *p : nullptr;
}

// With no grabber left the stream stops and keeps no picture; the next
// grabber starts it again and gets the screen as it is then.
TEST_F(Gnome, AStreamNoGrabberHoldsStopsAndLetsGoOfItsPictures) {
  auto out = platform::vdisplay_claim();
  ASSERT_TRUE(out.ok());
  ASSERT_TRUE(platform::vdisplay_apply(*out, 640, 480, 60).ok());
  auto v = listed("Meta-0");
  ASSERT_TRUE(v);
  auto green = testsupport::gnome_client(v->x, v->y, v->width, v->height, "20c040");
  ASSERT_TRUE(green->wait_for_stdout("ready\n", 20s)) << green->out() << green->err();
  auto stream = virtual_stream();
  ASSERT_TRUE(stream);
  {
    platform::ScreenGrabber grabber;
    ASSERT_TRUE(grabs_colour(grabber, out->id, {0x20, 0xc0, 0x40}));
    EXPECT_TRUE(stream->keeps_picture());
  }
  EXPECT_FALSE(stream->keeps_picture()) << "the last grabber is gone but the stream keeps its picture";

  // Stopped: a change on the screen sends nothing.
  const auto seen = stream->count();
  auto red = testsupport::gnome_client(v->x, v->y, v->width, v->height, "d02010");
  ASSERT_TRUE(red->wait_for_stdout("ready\n", 20s)) << red->out() << red->err();
  EXPECT_FALSE(stream->wait_after(seen, 500ms)) << "the compositor still sends pictures nobody takes";
  EXPECT_FALSE(stream->keeps_picture());

  platform::ScreenGrabber again;
  // Red, not green: a picture kept from before the stop would show the first client's colour.
  EXPECT_TRUE(grabs_colour(again, out->id, {0xd0, 0x20, 0x10})) << "a grabber coming back does not see the screen";
  EXPECT_TRUE(stream->keeps_picture());
}

}  // namespace

namespace {

// A session bus of its own, on which the compositor's interfaces are missing.
struct PortalBus {
  // Declared before the portal and so destroyed after it, as members go in reverse order: the fake
  // portal never outlives its object while the bus is taken away first.
  std::unique_ptr<Proc> daemon;
  std::unique_ptr<Proc> portal;
  std::string address;
  std::string log;

  // `answers`: the fake's options (--refuse, --kde, --devices N).
  PortalBus(const std::string& mutter_bus, const std::string& dir, const std::vector<std::string>& answers = {}) {
    daemon = std::make_unique<Proc>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
        testsupport::Env{});
    // The daemon prints its address as one line, so the first line break means that the address is
    // complete. A constructor cannot use a fatal assertion, hence the exception.
    if (!daemon->wait_for_stdout("\n", 10s)) {
      throw std::runtime_error("dbus-daemon did not start: " + daemon->err());
    }
    address = daemon->out().substr(0, daemon->out().find('\n'));
    log = dir + "/portal.log";
    std::vector<std::string> argv{"/usr/bin/python3",
                                  std::string(QM_SOURCE_DIR) + "/tests/platform/gnome/fake_portal.py", log};
    // The options follow the log path, which stays the script's first argument.
    argv.insert(argv.end(), answers.begin(), answers.end());
    // The fake serves on the new bus and gets the address of the compositor's bus apart, in
    // MUTTER_BUS. The program under test is given the new bus alone.
    portal = std::make_unique<Proc>(argv, testsupport::Env{{"DBUS_SESSION_BUS_ADDRESS", address},
                                                           {"MUTTER_BUS", mutter_bus}});
    if (!portal->wait_for_stdout("ready\n", 10s)) {
      throw std::runtime_error("the fake portal did not start: " + portal->err());
    }
  }
  // Reads the whole log anew, so a later call also holds what earlier runs of the program asked
  // for.
  std::string calls() const { return testsupport::run_command("cat " + log); }
};

}  // namespace

// Whether the program lists its virtual display, within 20 s.
bool virtual_listed(testsupport::Program& q) {
  for (int i = 0; i < 200; ++i) {
    // Another status than 200 counts as not yet and is tried again, up to 200 times 100 ms apart.
    // The flag is searched as plain text, so it has to be written without a space after the colon.
    auto r = testsupport::http(q.port(), "GET", "/api/displays", q.key());
    if (r.status == 200 && r.body.find("\"isVirtual\":true") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

TEST_F(Gnome, WhereTheCompositorsInterfacesAreMissingTheProgramUsesThePortalOnceAskedForConsent) {
  // One home serves both runs of the program below; the token saved by the first is found by the
  // second through it.
  testsupport::TempHome home;
  PortalBus bus(session_->var("DBUS_SESSION_BUS_ADDRESS"), home.root);
  testsupport::Program::Options o;
  o.config_root = home.root;
  o.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address}};
  std::string token_file;
  {
    // The block ends the program before its token file and the portal's log are read. The path is
    // copied out first, because it comes from the program object.
    testsupport::Program q(o);
    EXPECT_TRUE(q.wait_log("desktop backend: gnome-wayland")) << q.log();
    EXPECT_TRUE(q.wait_log("through the desktop portal")) << q.log();
    // The set-up makes the virtual display at start, through the portal.
    EXPECT_TRUE(q.wait_log("using the desktop portal", 30s)) << q.log();
    EXPECT_TRUE(virtual_listed(q)) << q.log();
    token_file = q.config_dir() + "/portal-restore-token";
  }
  struct stat st {};
  ASSERT_EQ(::stat(token_file.c_str(), &st), 0) << bus.calls();
  // The mask keeps the permission bits: the owner may read and write the token, and nobody else
  // may.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string token = testsupport::run_command("cat " + token_file);
  EXPECT_EQ(token.size(), 37u) << "a UUID and a line break: " << token;
  const std::string first = bus.calls();
  EXPECT_NE(first.find("\"persist_mode\": 2"), std::string::npos) << first;
  // The first run has no token to give, which makes the token found after the second run proof
  // that it was read from the file.
  EXPECT_EQ(first.find("\"restore_token\""), std::string::npos) << first;
  EXPECT_NE(first.find("\"types\": 4"), std::string::npos) << "a virtual source: " << first;

  // The next run gives the token back, so the portal need not ask again.
  {
    testsupport::Program q(o);
    EXPECT_TRUE(virtual_listed(q)) << q.log();
  }
  const std::string both = bus.calls();
  // The log holds the token without the line break of the file, so the first 36 of its 37
  // characters are compared.
  EXPECT_NE(both.find("\"restore_token\": \"" + token.substr(0, 36) + "\""), std::string::npos) << both;
  EXPECT_EQ(testsupport::run_command("cat " + token_file), token) << "a restored grant keeps its token";
}

TEST_F(Gnome, AConsentTheUserRefusedIsAnErrorThatSaysSo) {
  testsupport::TempHome home;
  PortalBus bus(session_->var("DBUS_SESSION_BUS_ADDRESS"), home.root, {"--refuse"});
  testsupport::Program::Options o;
  o.config_root = home.root;
  o.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address}};
  testsupport::Program q(o);
  EXPECT_TRUE(q.wait_log("the user said no", 30s)) << q.log();
  // The request got as far as Start, so the refusal came from the question to the user and not
  // from an earlier step.
  EXPECT_NE(bus.calls().find("\"method\": \"Start\""), std::string::npos);
}

namespace {

using testsupport::get_json;
using testsupport::setup_outcome;

}  // namespace

// KDE Plasma's portal, as the fake answers (no virtual source), here without
// input as the front-end answers under sway: the program asks only for what is
// offered, mirrors the monitor the user picks, and says what is missing.
TEST_F(Gnome, WhereThePortalOffersNoVirtualSourceAndNoInputTheProgramMirrorsThePickedMonitorAndSaysSo) {
  testsupport::TempHome home;
  // Device types 0 means that the portal offers no keyboard, pointer or touch.
  PortalBus bus(session_->var("DBUS_SESSION_BUS_ADDRESS"), home.root, {"--kde", "--devices", "0"});
  testsupport::Program::Options o;
  o.config_root = home.root;
  o.env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address}};
  std::string token_file;
  {
    testsupport::Program q(o);
    EXPECT_TRUE(q.wait_log("no virtual source; input: none (AvailableDeviceTypes 0)")) << q.log();
    // Nothing waits on a virtual display that cannot come: mirroring at once.
    auto setup = setup_outcome(q, 15s);
    EXPECT_EQ(setup.value("state", ""), "ready") << setup.dump() << q.log();
    auto vd = get_json(q, "/api/vd/status");
    EXPECT_EQ(vd.value("method", ""), "mirror") << vd.dump();
    // The mirrored monitor keeps its own size, that of the session's real monitor.
    EXPECT_EQ(vd.value("width", 0), 1280) << vd.dump();
    EXPECT_EQ(vd.value("height", 0), 720) << vd.dump();
    auto displays = get_json(q, "/api/displays");
    // Fatal, since the entry is indexed below. One entry also shows that no second display was
    // made beside the mirrored one.
    ASSERT_TRUE(displays.is_array() && displays.size() == 1) << displays.dump();
    EXPECT_EQ(displays[0].value("width", 0), 1280);
    EXPECT_EQ(displays[0].value("isVirtual", false), true) << "the captured one";
    // The whole object is compared, so a field too many fails as well as a wrong reason.
    EXPECT_EQ(get_json(q, "/api/permissions"),
              rt::Json::parse(R"({"accessibility":"denied","accessibilityReason":"portal-no-input",)"
                              R"("screenCapture":"granted","screenCaptureLimit":"portal-no-virtual"})"));

    // The phone is told: the picture is a monitor as it is, and touch does
    // not reach it.
    testsupport::WsPage phone(q.port(), q.key());
    // The page registers as the phone before it sends its screen's size, and the stream's answer
    // is awaited after both.
    phone.register_mobile();
    phone.send(rt::Json{{"type", "device-info"}, {"screenW", 2532}, {"screenH", 1170}, {"refreshHz", 60}});
    auto ready = phone.next_of_skipping("stream-ready");
    ASSERT_TRUE(ready.is_object()) << "no stream-ready: " << q.log();
    EXPECT_EQ(ready.value("mirror", ""), "no-virtual") << ready.dump();
    auto reach = phone.next_of_skipping("pointer-reach", 5s);
    ASSERT_TRUE(reach.is_object()) << "no pointer-reach: " << q.log();
    // The default is the opposite of what is expected, so a message without the field fails too.
    EXPECT_EQ(reach.value("reaches", true), false) << reach.dump();
    EXPECT_EQ(reach.value("reason", ""), "no-input") << reach.dump();
    token_file = q.config_dir() + "/portal-screencast-token";
  }
  const std::string first = bus.calls();
  EXPECT_EQ(first.find("RemoteDesktop"), std::string::npos) << "no input was asked for: " << first;
  EXPECT_EQ(first.find("\"types\": 4"), std::string::npos) << "no virtual source was asked for: " << first;
  // Searched as one text, so the order of the options counts. Types 1 asks for a monitor, and the
  // text stops before the closing brace, which leaves room for further options.
  EXPECT_NE(first.find(R"("method": "SelectSources", "options": {"types": 1, "multiple": false, "cursor_mode": 2, "persist_mode": 2)"),
            std::string::npos)
      << first;
  struct stat st {};
  ASSERT_EQ(::stat(token_file.c_str(), &st), 0) << first;
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string token = testsupport::run_command("cat " + token_file);

  // The next run gives the grant back.
  {
    testsupport::Program q(o);
    // Reaching "ready" again shows that the second start works with the saved grant; the log below
    // shows that the token was sent.
    EXPECT_EQ(setup_outcome(q, 15s).value("state", ""), "ready") << q.log();
  }
  const std::string both = bus.calls();
  EXPECT_NE(both.find("\"restore_token\": \"" + token.substr(0, 36) + "\""), std::string::npos) << both;
}
