// quillpad hosted by the real quillmar on an Xvfb of the test's own: enabled
// through the API, driven by a phone on "/ws", its keys watched by another X
// client, its cursor toggle seen in the application's state.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <memory>

#include "quillpad/bed/bed.h"
#include "quillpad/observer/x11_observer.h"
#include "support/process.h"
#include "support/xserver.h"

using quillpadtest::QuillmarRun;
using quillpadtest::WsPhone;
using rt::Json;
using testsupport::InputObserver;
using testsupport::SeenEvent;
using namespace std::chrono_literals;

namespace {

// The X server is shared by the suite, while each test gets its own observer and its own quillmar.
// A key left down by one test would therefore still be down in the next, which is why the teardown
// checks for it.
class QuillpadHosted : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testsupport::XServer(testsupport::XServer::start(testsupport::XServer::Kind::Xvfb, 1280, 800));
    // Without autorepeat a held key gives one press, not a stream of them.
    testsupport::run_command("xset r off");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // The observer is there before quillmar starts, so it can watch from the first key on.
    observer_ = std::make_unique<InputObserver>();
    app_ = std::make_unique<QuillmarRun>();
    ASSERT_TRUE(app_->set_enabled("quillpad", true)) << app_->log();
  }
  void TearDown() override {
    // quillmar goes first, so the check below sees what is still held after its end; the observer
    // has to outlive it for that.
    app_.reset();
    EXPECT_TRUE(observer_->keys_down().empty());
  }

  static Json button(const std::string& key, const std::string& phase, const std::string& mode, const std::string& keys) {
    return {{"kind", "button"}, {"key", key}, {"phase", phase}, {"mode", mode}, {"action", {{"kind", "key"}, {"keys", keys}}}};
  }
  std::vector<std::string> down_names() { return observer_->keys_down_names(); }
  // Waits until the keys down are `want` (sorted keysym names).
  bool down_becomes(const std::vector<std::string>& want) {
    // The whole list is compared, so an extra key fails as much as a missing one, and an empty
    // list means that everything was let go.
    auto end = std::chrono::steady_clock::now() + 10s;
    while (down_names() != want) {
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }
      ::poll(nullptr, 0, 10);
    }
    return true;
  }
  bool key_pressed(const std::string& keysym) {
    // Searches the recorded events instead of the keys down now: a tap can be over between two
    // polls of the keyboard.
    return observer_->wait_for(
        [&](const std::vector<SeenEvent>& seen) {
          return std::any_of(seen.begin(), seen.end(), [&](const SeenEvent& e) {
            return e.kind == SeenEvent::Kind::KeyDown && e.keysym == keysym;
          });
        },
        10s);
  }

  static testsupport::XServer* server_;
  std::unique_ptr<InputObserver> observer_;
  std::unique_ptr<QuillmarRun> app_;
};

testsupport::XServer* QuillpadHosted::server_ = nullptr;

}  // namespace

TEST_F(QuillpadHosted, APhonesButtonReachesX) {
  const Json entry = app_->extension("quillpad");
  EXPECT_EQ(entry["settings"], "settings.html");
  EXPECT_EQ(entry["panel"], "panel.html");
  EXPECT_EQ(entry["unavailable"], nullptr);
  WsPhone phone(app_->port(), app_->key());
  phone.to_quillpad(button("copy", "down", "tap", "cmd+c"));
  ASSERT_TRUE(key_pressed("c")) << describe(observer_->take()) << app_->log();
  // The take() in the assertion's message runs only on failure, so the events are still here to be
  // taken.
  const auto seen = observer_->take();
  EXPECT_NE(seen.front().keysym, "c");  // Control_L came first
  EXPECT_TRUE(down_becomes({}));

  // One "down" is enough to latch a toggle: F13 stays held without an "up" until the release-all
  // below.
  phone.to_quillpad(button("t", "down", "toggle", "F13"));
  const Json toggle = phone.next_of("ext");
  EXPECT_EQ(toggle, (Json{{"type", "ext"}, {"ext", "quillpad"}, {"kind", "toggle"}, {"key", "t"}, {"on", true}}));
  EXPECT_TRUE(down_becomes({"F13"}));
  phone.to_quillpad({{"kind", "release-all"}});
  EXPECT_EQ(phone.next_of("ext")["kind"], "toggle-reset");
  EXPECT_TRUE(down_becomes({}));
}

TEST_F(QuillpadHosted, HeldKeysGoUpWhenTheirPhoneLeaves) {
  WsPhone a(app_->port(), app_->key());
  WsPhone b(app_->port(), app_->key());
  a.to_quillpad(button("s", "down", "hold", "shift+a"));
  b.to_quillpad(button("z", "down", "hold", "z"));
  // Sorted by character code, capitals come first: "Shift_L" stands before "a" and "z".
  ASSERT_TRUE(down_becomes({"Shift_L", "a", "z"})) << app_->log();
  a.close();
  // Only the keys of the phone that left go up; the other phone's "z" must stay held.
  EXPECT_TRUE(down_becomes({"z"}));
  // The release carries no keys: the button's key "z" is what finds the held chord.
  b.to_quillpad(button("z", "up", "hold", ""));
  EXPECT_TRUE(down_becomes({}));
}

TEST_F(QuillpadHosted, HeldKeysGoUpWhenQuillpadIsDisabled) {
  WsPhone phone(app_->port(), app_->key());
  phone.to_quillpad(button("s", "down", "hold", "cmd+shift"));
  ASSERT_TRUE(down_becomes({"Control_L", "Shift_L"})) << app_->log();
  // quillmar itself keeps running here, so the release comes from disabling the extension and not
  // from the program's end.
  ASSERT_TRUE(app_->set_enabled("quillpad", false));
  EXPECT_TRUE(down_becomes({}));
}

// Killed, quillpad lets go of nothing itself: the host releases what the
// XTEST keyboard still holds once it sees the process end.
TEST_F(QuillpadHosted, HeldKeysGoUpWhenQuillpadIsKilled) {
  WsPhone phone(app_->port(), app_->key());
  phone.to_quillpad(button("a", "down", "hold", "alt"));
  ASSERT_TRUE(down_becomes({"Alt_L"})) << app_->log();
  const pid_t quillpad = testsupport::child_named(app_->proc().pid(), "quillpad");
  // Guards the kill below: a pid of 0 would signal the test's own process group, and -1 every
  // process it may signal.
  ASSERT_GT(quillpad, 0);
  ASSERT_EQ(::kill(quillpad, SIGKILL), 0);
  EXPECT_TRUE(down_becomes({})) << app_->log();
  EXPECT_EQ(app_->extension("quillpad")["state"], "ended");
}

TEST_F(QuillpadHosted, TheCursorToggleFlipsShowCursor) {
  auto show_cursor = [&] { return app_->request("GET", "/api/state").json()["showCursor"]; };
  ASSERT_EQ(show_cursor(), true);
  WsPhone phone(app_->port(), app_->key());
  // Built by hand because button() makes only key actions; this one asks quillmar itself to act
  // and has no "mode".
  const Json cursor = {{"kind", "button"}, {"key", "c"}, {"phase", "down"},
                       {"action", {{"kind", "quillmar"}, {"quillmar", "cursor"}}}};
  // The same message is sent twice. From the true asserted above, the first must give false and
  // the second true again, and each is waited for before the next goes out.
  for (bool want : {false, true}) {
    phone.to_quillpad(cursor);
    auto end = std::chrono::steady_clock::now() + 10s;
    while (show_cursor() != want && std::chrono::steady_clock::now() < end) {
      ::poll(nullptr, 0, 20);
    }
    EXPECT_EQ(show_cursor(), want) << app_->log();
  }
}

TEST_F(QuillpadHosted, TheConfigRouteSavesAndTellsThePhones) {
  WsPhone phone(app_->port(), app_->key());
  // An empty list of profiles is refused. The phone is already connected, so if this request were
  // pushed to it too, next_of() below would return that message first and the comparison with the
  // saved config would fail.
  EXPECT_EQ(app_->request("PUT", "/api/ext/quillpad/config", {{"profiles", Json::array()}}).json(),
            (Json{{"error", "profiles がありません"}}));
  const Json config = {{"profiles", Json::array({{{"id", "p"}, {"name", "Paint"}}})}};
  const auto put = app_->request("PUT", "/api/ext/quillpad/config", config);
  EXPECT_EQ(put.status, 200);
  EXPECT_EQ(put.json(), (Json{{"ok", true}}));
  const Json pushed = phone.next_of("ext");
  EXPECT_EQ(pushed["kind"], "config");
  EXPECT_EQ(pushed["config"], config);
  EXPECT_EQ(app_->request("GET", "/api/ext/quillpad/config").json(), config);
}
