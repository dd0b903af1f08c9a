// The real quillpad on an Xvfb of the test's own, driven on stdin like the
// host drives it and watched by another X client: what applications see of
// taps, holds and toggles, layouts, keys the keymap lacks, and that nothing
// stays down however the program is left.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "quillpad/observer/x11_observer.h"
#include "quillpad/support/quillpad_process.h"
#include "support/process.h"
#include "support/xserver.h"

using quillpadtest::Quillpad;
using quillpadtest::WAIT;
using rt::Json;
using testsupport::InputObserver;
using testsupport::SeenEvent;
using testsupport::XServer;
using Kind = SeenEvent::Kind;

namespace {

// The names are those under the modifiers held at each event, so the a key pressed with Shift is
// listed as "A".
std::vector<std::string> presses(const std::vector<SeenEvent>& events, Kind kind = Kind::KeyDown) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.kind == kind) {
      out.push_back(e.keysym);
    }
  }
  return out;
}

// The X server is shared by the whole suite, while each test gets its own home folder and
// observer. What one test leaves in the server would reach the next, hence the layout reset on
// both sides and the check that no key is down at the start.
class QuillpadX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new XServer(XServer::start(XServer::Kind::Xvfb, 1280, 800));
    // With autorepeat on, a held key would produce further press events and the exact event lists
    // below would not hold.
    testsupport::run_command("xset r off");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // Comes before the observer connects, so that the observer starts with the keymap the test
    // uses.
    set_layout("us");
    observer_ = std::make_unique<InputObserver>();
    ASSERT_TRUE(observer_->keys_down().empty());
  }
  void TearDown() override { set_layout("us"); }

  static void set_layout(const std::string& name) {
    int rc = -1;
    testsupport::run_command("setxkbmap " + name, &rc);
    ASSERT_EQ(rc, 0) << "setxkbmap " << name;
  }

  std::unique_ptr<Quillpad> start() { return std::make_unique<Quillpad>(home_.env()); }

  // Every key event of the lines handled so far, as the observer saw them.
  std::vector<SeenEvent> events(Quillpad& q) {
    // The program has handled the earlier lines once it answers the barrier, and take() then
    // fetches their events with a round trip. The stdout lines that barrier() returns are lost
    // here, so a test that checks them calls barrier() itself.
    q.barrier();
    return observer_->take();
  }
  std::vector<std::string> down_names() { return observer_->keys_down_names(); }
  bool exits_cleanly(Quillpad& q) {
    auto status = q.proc().wait_exit(WAIT);
    // An empty status counts as a failure, just as a nonzero one does.
    return status && *status == 0;
  }

  static XServer* server_;
  testsupport::TempHome home_;
  std::unique_ptr<InputObserver> observer_;
};

XServer* QuillpadX11::server_ = nullptr;

}  // namespace

TEST_F(QuillpadX11, TapHoldAndToggleAsAnApplicationSeesThem) {
  auto q = start();
  // A tap needs only the "down" phase: press and release both follow from it. cmd arrives as
  // Control_L, and the keys go up in the reverse order.
  q->button("p1", "copy", "down", "tap", "cmd+c");
  auto seen = events(*q);
  EXPECT_EQ(presses(seen), (std::vector<std::string>{"Control_L", "c"})) << describe(seen);
  EXPECT_EQ(presses(seen, Kind::KeyUp), (std::vector<std::string>{"c", "Control_L"})) << describe(seen);
  // Stops the test here if events are missing, since seen[1] is read next.
  ASSERT_EQ(seen.size(), 4u);
  // 0x4 is ControlMask. An event's state holds the modifiers from just before it, so it shows on
  // c's press and not on Control's own.
  EXPECT_NE(seen[1].state & 0x4, 0u) << "c went down with Control held";
  EXPECT_TRUE(down_names().empty());

  q->button("p1", "a", "down", "hold", "shift+a");
  seen = events(*q);
  EXPECT_EQ(presses(seen), (std::vector<std::string>{"Shift_L", "A"})) << describe(seen);
  EXPECT_EQ(seen.back().text, "A");
  // keys_down_names() reads first levels, so the key that typed "A" is listed as "a" here.
  EXPECT_EQ(down_names(), (std::vector<std::string>{"Shift_L", "a"}));
  q->button("p1", "a", "up", "hold", "shift+a");
  events(*q);
  EXPECT_TRUE(down_names().empty());

  // Each "down" of a toggle flips it and no "up" is sent. The phone is told the new state, so this
  // reads barrier() directly instead of going through events().
  q->button("p1", "t", "down", "toggle", "alt");
  EXPECT_EQ(q->barrier(), std::vector<Json>{Json::parse(
                              R"({"type":"ext-send","to":"p1","payload":{"kind":"toggle","key":"t","on":true}})")});
  EXPECT_EQ(down_names(), std::vector<std::string>{"Alt_L"});
  q->button("p1", "t", "down", "toggle", "alt");
  EXPECT_EQ(q->barrier(), std::vector<Json>{Json::parse(
                              R"({"type":"ext-send","to":"p1","payload":{"kind":"toggle","key":"t","on":false}})")});
  EXPECT_TRUE(down_names().empty());
}

TEST_F(QuillpadX11, TwoChordsSharingShiftPressItOnce) {
  auto q = start();
  q->button("p1", "a", "down", "hold", "shift+a");
  q->button("p2", "b", "down", "hold", "shift+b");
  auto seen = events(*q);
  EXPECT_EQ(presses(seen), (std::vector<std::string>{"Shift_L", "A", "B"})) << describe(seen);
  // The chord is empty on release: the phone and the key id are enough to find what was pressed.
  q->button("p1", "a", "up", "hold", "");
  seen = events(*q);
  // Shift must stay down for p2's chord. The release still reads "A" because Shift is held at that
  // moment.
  EXPECT_EQ(presses(seen, Kind::KeyUp), std::vector<std::string>{"A"}) << describe(seen);
  EXPECT_EQ(down_names(), (std::vector<std::string>{"Shift_L", "b"}));
  q->button("p2", "b", "up", "hold", "");
  seen = events(*q);
  // With the last chord that uses it gone, Shift goes up too, after its letter.
  EXPECT_EQ(presses(seen, Kind::KeyUp), (std::vector<std::string>{"B", "Shift_L"})) << describe(seen);
  EXPECT_TRUE(down_names().empty());
}

// Every way out leaves nothing down, and a phone leaving keeps the others' keys.
TEST_F(QuillpadX11, EveryWayOutReleasesEverything) {
  struct Way {
    const char* name;
    int signal;  // 0: not a signal
  };
  // Each way gets a program of its own, while the observer and the X server stay the same, so a
  // key left down by one way would also upset the next.
  for (const Way way : {Way{"mobile-left", 0}, Way{"release-all", 0}, Way{"end of input", 0},
                        Way{"SIGTERM", SIGTERM}, Way{"SIGINT", SIGINT}, Way{"SIGHUP", SIGHUP},
                        Way{"failed answer", 0}}) {
    SCOPED_TRACE(way.name);
    auto q = start();
    q->button("p1", "chord", "down", "hold", "cmd+shift+x");
    q->button("p1", "fn", "down", "toggle", "F13");
    q->button("p2", "z", "down", "hold", "z");
    q->barrier();
    observer_->take();
    // The five are Control_L, Shift_L and x from the chord, F13 from the toggle and z from the
    // second phone. Without them down, the checks after the exit would prove nothing.
    ASSERT_EQ(down_names().size(), 5u);
    const std::string way_name = way.name;
    if (way_name == "mobile-left" || way_name == "release-all") {
      if (way_name == "mobile-left") {
        q->send({{"type", "ext-event"}, {"event", "mobile-left"}, {"id", "p1"}});
      } else {
        q->phone("p1", {{"kind", "release-all"}});
      }
      const auto lines = q->barrier();
      // Only release-all has its lines checked: the phone is still there and learns that its
      // toggles are off.
      if (way_name == "release-all") {
        EXPECT_EQ(lines, std::vector<Json>{Json::parse(
                             R"({"type":"ext-send","to":"p1","payload":{"kind":"toggle-reset"}})")});
      }
      EXPECT_EQ(down_names(), std::vector<std::string>{"z"});  // the other phone's key stays
      // These two ways leave the program running, so the end of input has to finish it and let go
      // of z.
      q->proc().close_stdin();
    } else if (way.signal != 0) {
      q->proc().signal(way.signal);
    } else if (way_name == "failed answer") {
      // The closed pipe shows only when the program writes, so a request that needs an answer
      // follows. Nobody waits for that answer, so the number is written by hand.
      q->proc().close_stdout();
      q->send({{"type", "ext-api"}, {"reqId", 1}, {"method", "GET"}, {"path", "config"}});
    } else {
      q->proc().close_stdin();
    }
    EXPECT_TRUE(exits_cleanly(*q)) << q->err();
    EXPECT_TRUE(down_names().empty());
    // The keycode bound for F13 was given back at the end.
    EXPECT_EQ(observer_->keycode_of("F13"), 0u);
  }
}

TEST_F(QuillpadX11, LayoutsAreReadAtEachPress) {
  auto q = start();
  // The US layout types @ with Shift and has no ß. The last chord therefore gives no event, only a
  // line on stderr.
  for (const char* keys : {"z", "y", "@", "ß"}) {
    q->button("p1", "k", "down", "tap", keys);
  }
  auto seen = events(*q);
  EXPECT_EQ(presses(seen), (std::vector<std::string>{"z", "y", "Shift_L", "at"})) << describe(seen);
  EXPECT_NE(q->err().find("quillpad: この OS では送れないキーです: ß\n"), std::string::npos) << q->err();
  // The first event is the press of z. Its keycode is compared with the German y below.
  const unsigned us_z = seen[0].code;

  // The program keeps running across the change, so it has to notice the new keymap by itself.
  set_layout("de");
  for (const char* keys : {"z", "y", "@", "alt+q", "ß"}) {
    q->button("p1", "k", "down", "tap", keys);
  }
  seen = events(*q);
  // German @ is AltGr with q, so the level 3 modifier goes down instead of Shift. alt+q uses Alt_L
  // and the plain q on the same key.
  EXPECT_EQ(presses(seen), (std::vector<std::string>{"z", "y", "ISO_Level3_Shift", "at", "Alt_L", "q", "ssharp"}))
      << describe(seen);
  std::string typed;
  for (const auto& e : seen) {
    typed += e.kind == Kind::KeyDown ? e.text : "";
  }
  EXPECT_EQ(typed, "zy@q\xDF");  // XLookupString types Latin-1
  // Each plain tap is two events, a press and a release, so index 2 is the press of y.
  EXPECT_EQ(seen[2].code, us_z) << "German y is where US z is";
  EXPECT_TRUE(down_names().empty());

  set_layout("us");
  // The same message is on stderr from the first round already, so the lines are counted instead
  // of searched.
  const auto errors_before = std::count(q->err().begin(), q->err().end(), '\n');
  q->button("p1", "k", "down", "tap", "ß");
  EXPECT_TRUE(events(*q).empty());
  EXPECT_EQ(std::count(q->err().begin(), q->err().end(), '\n'), errors_before + 1) << q->err();
}

TEST_F(QuillpadX11, KeysTheKeymapLacksAreBoundAndKept) {
  auto q = start();
  // F13 comes first and last, so that the first and last events can show whether both taps used
  // one keycode.
  for (const char* keys : {"F13", "Numpad7", "PrintScreen", "F24", "NumpadDecimal", "F13"}) {
    q->button("p1", "k", "down", "tap", keys);
  }
  auto seen = events(*q);
  EXPECT_EQ(presses(seen), (std::vector<std::string>{"F13", "KP_7", "Print", "F24", "KP_Decimal", "F13"}))
      << describe(seen);
  EXPECT_EQ(seen.front().code, seen.back().code) << "the binding is reused";
  // Index 2 is the press of Numpad7, after the two events of F13. 0x10 is Mod2Mask, which X
  // keymaps usually give to Num Lock.
  EXPECT_EQ(seen[2].state & 0x10, 0u) << "KP_7 without Num Lock";
  // Applications reading the keymap after the event still find the keysym.
  EXPECT_EQ(observer_->keysym_of(seen.front().code), "F13");
  q->proc().close_stdin();
  EXPECT_TRUE(exits_cleanly(*q));
  // The keycode has no keysym again once the program has ended.
  EXPECT_EQ(observer_->keysym_of(seen.front().code), "");
  // keycode_of() looks at first levels only, so a keypad key that gives KP_7 on a higher level
  // does not count. A binding left behind would.
  EXPECT_EQ(observer_->keycode_of("KP_7"), 0u);
}

TEST_F(QuillpadX11, MoreMissingKeysThanSpareKeycodesReuseTheOldestBinding) {
  auto q = start();
  // Twelve function keys, ten digits and the decimal key make 23 different keysyms. F13 is then
  // asked for once more, by which time its first binding may have gone to another key.
  std::vector<std::pair<std::string, std::string>> keys;  // chord, keysym
  for (int f = 13; f <= 24; ++f) {
    keys.emplace_back("F" + std::to_string(f), "F" + std::to_string(f));
  }
  for (int n = 0; n <= 9; ++n) {
    keys.emplace_back("Numpad" + std::to_string(n), "KP_" + std::to_string(n));
  }
  keys.emplace_back("NumpadDecimal", "KP_Decimal");
  keys.emplace_back("F13", "F13");
  // The observer looks a keysym up when it reads the event. If all events were read at the end, a
  // reused keycode would show its latest keysym instead of the one it had when pressed.
  for (const auto& [chord, keysym] : keys) {
    q->button("p1", "k", "down", "tap", chord);
    const auto seen = events(*q);  // read at once, as an application does
    EXPECT_EQ(presses(seen), std::vector<std::string>{keysym}) << chord << "\n" << describe(seen);
  }
}

TEST_F(QuillpadX11, AHeldKeysBindingIsNotTakenForAnother) {
  auto q = start();
  q->button("p1", "f", "down", "hold", "F13");
  auto seen = events(*q);
  ASSERT_EQ(presses(seen), std::vector<std::string>{"F13"}) << describe(seen);
  // Kept to show that the release uses the keycode of the press, whatever was bound in between.
  const unsigned held = seen[0].code;
  // F14 to F24 and the ten digits ask for 21 more bindings while F13 is held.
  for (int f = 14; f <= 24; ++f) {  // more bindings than spare keycodes are left
    q->button("p1", "k", "down", "tap", "F" + std::to_string(f));
    // Discards the events of the tap, so that the last read holds nothing but the release of F13.
    events(*q);
  }
  for (int n = 0; n <= 9; ++n) {
    q->button("p1", "k", "down", "tap", "Numpad" + std::to_string(n));
    events(*q);
  }
  EXPECT_EQ(observer_->keysym_of(held), "F13");
  q->button("p1", "f", "up", "hold", "");
  seen = events(*q);
  // One event only: F13 was not released or pressed again to make room for the others.
  ASSERT_EQ(seen.size(), 1u) << describe(seen);
  EXPECT_EQ(seen[0].code, held);
  EXPECT_EQ(seen[0].keysym, "F13");
  EXPECT_TRUE(observer_->keys_down().empty());
}

TEST_F(QuillpadX11, ANewKeymapDropsTheBindingsAndHeldKeysStillGoUp) {
  auto q = start();
  q->button("p1", "f", "down", "tap", "F13");
  q->button("p1", "z", "down", "hold", "shift+z");
  events(*q);
  set_layout("de");  // a whole new keymap: the binding for F13 is gone with it
  q->button("p1", "f", "down", "tap", "F13");
  // The key that is z on the US layout is y on the German one. Looking z up again would release
  // another key and leave this one down, so the keycode of the press has to be used.
  q->button("p1", "z", "up", "hold", "");
  const auto seen = events(*q);
  // The new press of F13 shows that it was bound again in the new keymap. The z chord adds
  // releases only.
  EXPECT_EQ(presses(seen), std::vector<std::string>{"F13"}) << describe(seen);
  EXPECT_TRUE(observer_->keys_down().empty());
}

TEST_F(QuillpadX11, ScrollClicksAndMoves) {
  auto q = start();
  // Mouse messages are relative, so a known starting point is needed to check positions later.
  observer_->warp_pointer(400, 300);
  for (const char* dir : {"up", "down", "left", "right"}) {
    q->phone("p1", {{"kind", "button"}, {"key", "w"}, {"phase", "down"},
                    {"action", {{"kind", "wheel"}, {"wheel", dir}}}});
  }
  // Negative steps run the ccw action once for each step, so -2 gives two clicks of wheel down.
  q->phone("p1", {{"kind", "dial"}, {"steps", -2}, {"ccw", {{"kind", "wheel"}, {"wheel", "down"}}}});
  auto seen = events(*q);
  std::vector<unsigned> buttons;
  for (const auto& e : seen) {
    if (e.kind == Kind::ButtonDown) {
      buttons.push_back(e.code);
    }
  }
  // X reports the wheel as buttons: 4 up, 5 down, 6 left, 7 right. The last two 5s come from the
  // dial.
  EXPECT_EQ(buttons, (std::vector<unsigned>{4, 5, 6, 7, 5, 5})) << describe(seen);
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](auto& e) { return e.kind == Kind::ButtonUp; }), 6);

  // Distances become whole pixels: 25.4 moves 25 and -10.5 moves -11, so 400,300 becomes 425,289.
  q->phone("p1", {{"kind", "mouse"}, {"dx", 25.4}, {"dy", -10.5}});
  q->barrier();
  EXPECT_EQ(observer_->pointer(), (std::pair<int, int>{425, 289}));
  // One message moves 200 pixels at most: 425 + 200 is 625, well short of the right edge at 1280.
  q->phone("p1", {{"kind", "mouse"}, {"dx", 1000}, {"dy", 0}});
  q->barrier();
  EXPECT_EQ(observer_->pointer(), (std::pair<int, int>{625, 289}));
  // Both distances round to zero, so the pointer stays.
  q->phone("p1", {{"kind", "mouse"}, {"dx", 0.3}, {"dy", -0.3}});
  q->barrier();
  EXPECT_EQ(observer_->pointer(), (std::pair<int, int>{625, 289}));
}

TEST_F(QuillpadX11, CursorToggleAsksTheHostThenSetsTheOpposite) {
  auto q = start();
  q->phone("p1", {{"kind", "button"}, {"key", "c"}, {"phase", "down"},
                  {"action", {{"kind", "quillmar"}, {"quillmar", "cursor"}}}});
  EXPECT_EQ(q->barrier(), std::vector<Json>{Json::parse(
                              R"({"type":"api","reqId":1,"method":"GET","path":"/api/state","body":null})")});
  // The host reports the cursor as shown, so the program asks to hide it. These request numbers
  // are the program's own, counted from 1 apart from those of the test helper.
  q->send({{"type", "api-response"}, {"reqId", 1}, {"status", 200}, {"body", {{"showCursor", true}}}});
  EXPECT_EQ(q->barrier(), std::vector<Json>{Json::parse(
                              R"({"type":"api","reqId":2,"method":"POST","path":"/api/cursor","body":{"show":false}})")});
  // Number 1 has been answered already. Acting on it again would send a third request, with show
  // true.
  q->send({{"type", "api-response"}, {"reqId", 1}, {"status", 200}, {"body", {{"showCursor", false}}}});
  EXPECT_TRUE(q->barrier().empty());  // a second answer is ignored
}

TEST_F(QuillpadX11, WithoutADisplayKeysFailAndTheProgramGoesOn) {
  testsupport::Env env = home_.env();
  testsupport::UnusedDisplay nobody;
  env["DISPLAY"] = nobody.display();
  // Built directly instead of with start(), which would pass the environment without the changed
  // DISPLAY.
  Quillpad q(env);
  q.button("p1", "k", "down", "tap", "cmd+F5");
  q.phone("p1", {{"kind", "mouse"}, {"dx", 5}, {"dy", 5}});
  // The answer shows that the loop goes on after both failed inputs, and it also ensures that
  // their messages are written before stderr is read.
  EXPECT_EQ(q.api("GET", "config")["status"], 200);
  EXPECT_NE(q.err().find("quillpad: キーのイベントを作れませんでした\n"), std::string::npos) << q.err();
  EXPECT_TRUE(q.proc().running());
}
