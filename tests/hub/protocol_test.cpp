// The "/ws" vocabulary: the pages speak only what the hub declares, each
// declared message reads back what it writes, and a message of a type the
// hub does not know is said once in the log.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "fixture.h"
#include "hub/protocol/protocol.h"
#include "rt/files.h"
#include "support/log_capture.h"

namespace {

namespace protocol = hub::protocol;

// The quoted labels `pattern` (one capture group) finds in `text`.
std::set<std::string> labels(const std::string& text, const std::string& pattern) {
  std::set<std::string> out;
  const std::regex re(pattern);
  // The iterator holds a pointer to `re` and positions inside `text`, so both have to outlive the
  // loop, which is why the regex is a named local. A default-built iterator marks the end.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    // Index 1 is the capture group, index 0 the whole match. A label found twice lands in the set
    // once.
    out.insert((*it)[1].str());
  }
  return out;
}

// Filters a declared list down to the types whose `pages` value the predicate accepts. The names
// are copied into strings so that they can be compared with what `labels` found in the scripts.
template <std::size_t N>
std::set<std::string> declared(const std::array<protocol::TypeName, N>& list, bool (*for_page)(protocol::Pages)) {
  std::set<std::string> out;
  for (const auto& t : list) {
    if (for_page(t.pages)) {
      out.insert(std::string(t.type));
    }
  }
  return out;
}

// One row of the vocabulary check. The two `surely_` names guard the patterns: if a script changed
// its style and a pattern matched nothing, the loops over the found types would pass without
// checking anything.
struct Page {
  const char* file;
  const char* handled;  // how the page's script names a type it handles
  bool (*for_page)(protocol::Pages);
  const char* surely_handled;  // one type the page must be seen to handle
  const char* scripts;         // the folder of the page's script parts
  const char* surely_sent;     // one type its senders must be seen to send
};

// The phone script handles types in a switch and the desktop script by comparing `msg.type`, hence
// two patterns. The raw strings use the delimiter `re` because the patterns contain `)"`, which
// would end a plain raw string early.
const Page PAGES[] = {
    {"public/mobile/connection.js", R"re(case\s+"([^"]+)"\s*:)re", protocol::for_phone, "stream-ready", "public/mobile",
     "pointer"},
    {"public/desktop/socket.js", R"re(msg\.type\s*===\s*"([^"]+)")re", protocol::for_desktop, "mobile-joined",
     "public/desktop", "register-host"},
};

// What the page's parts write to "/ws": a message built where it is handed to
// one of the page's senders. (The WebRTC data channel's own messages, such as
// "keyframe", go to the peer and are not the hub's.)
std::set<std::string> sent_types(const Page& page) {
  std::set<std::string> out;
  // Matches text such as `wsSend({ type: "pointer"` and captures `pointer`. The type has to be the
  // first member of an object written directly in the call; a message kept in a variable, or one
  // with another member ahead of `type`, is not found.
  const std::string sends = R"re(\b(?:wsSend|sendInput|sock\.send\(JSON\.stringify)\(\s*\{\s*type:\s*"([^"]+)")re";
  // Looks at the folder itself, not at its subfolders, and throws if the folder does not exist.
  for (const auto& e : std::filesystem::directory_iterator(std::string(QM_SOURCE_DIR) + "/" + page.scripts)) {
    if (e.path().extension() != ".js") {
      continue;
    }
    auto text = rt::read_file(e.path().string());
    // An EXPECT, since an ASSERT returns without a value and cannot stand in a function that
    // returns a set. An unreadable script fails the test while the scan goes on with the next one.
    EXPECT_TRUE(text.ok()) << text.error().chain();
    if (text.ok()) {
      out.merge(labels(*text, sends));
    }
  }
  return out;
}

}  // namespace

// Checks one direction: what a script handles or sends must be declared for that page. A declared
// type that no script mentions does not fail here.
TEST(WsVocabulary, PagesHandleAndSendOnlyDeclaredTypes) {
  for (const auto& page : PAGES) {
    SCOPED_TRACE(page.file);
    auto text = rt::read_file(std::string(QM_SOURCE_DIR) + "/" + page.file);
    ASSERT_TRUE(text.ok()) << text.error().chain();
    const auto handled = labels(*text, page.handled);
    ASSERT_TRUE(handled.contains(page.surely_handled)) << "the page's handlers were not found";
    const auto gets = declared(protocol::HUB_TO_PAGE, page.for_page);
    for (const auto& type : handled) {
      EXPECT_TRUE(gets.contains(type)) << "the page handles \"" << type << "\", which the hub never sends it";
    }
    // Looser than the pattern in `sent_types`: a quoted `type:` member anywhere in the page's main
    // script counts as a message to the hub.
    auto sent = labels(*text, R"re(type:\s*"([^"]+)")re");
    ASSERT_FALSE(sent.empty()) << "the page's registration was not found";
    auto parts = sent_types(page);
    ASSERT_TRUE(parts.contains(page.surely_sent)) << "the page's senders were not found";
    // `merge` moves entries out of `parts`, so the check for the known sender has to come before
    // it.
    sent.merge(parts);
    const auto takes = declared(protocol::PAGE_TO_HUB, page.for_page);
    for (const auto& type : sent) {
      EXPECT_TRUE(takes.contains(type)) << "the page sends \"" << type << "\", which the hub does not take from it";
    }
  }
}

// Compares the JSON of a message with that of the same message read and written again. A field
// that `read` drops shows up when its sample value differs from the default, so a new field needs
// a telling value here.
TEST(WsVocabulary, EachMessageReadsBackWhatItWrites) {
  protocol::CursorShape shape;
  shape.png = "data:image/png;base64,AA==";
  shape.vd_w = 2400;
  shape.vd_h = 1080;
  // Width and height differ, as do `hot_x` and `hot_y`, so a mix-up between them in `read` would
  // change the JSON.
  shape.w = 32;
  shape.h = 30;
  shape.hot_x = 4;
  shape.hot_y = 5;
  protocol::Pointer pointer;
  pointer.phase = "move";
  pointer.x = 0.25;
  pointer.y = 0.75;
  pointer.pressure = 0.5;
  pointer.tilt_x = -30;
  pointer.tilt_y = 12;
  pointer.pointer_type = "pen";
  const rt::Json written[] = {
      protocol::RegisterHost{}.write(),
      protocol::RegisterMobile{}.write(),
      protocol::DeviceInfo{2400, 1080, 120.0}.write(),
      pointer.write(),
      protocol::WebrtcOffer{"v=0"}.write(),
      protocol::Ext{"ferntile", rt::Json{{"cell", 3}}}.write(),
      protocol::YourId{"000fa0ff"}.write(),
      protocol::PanelView{"ferntile"}.write(),
      protocol::PanelView{std::nullopt}.write(),
      protocol::MobileJoined{"000fa0ff"}.write(),
      protocol::MobileLeft{"000fa0ff"}.write(),
      protocol::VdStatus{true, 2400, 1080, 60, "output", "DUMMY1"}.write(),
      protocol::VdError{"boom", true, "title"}.write(),
      protocol::StreamReady{true, "/stream", true, std::nullopt}.write(),
      protocol::StreamReady{false, "/stream", false, "no-virtual"}.write(),
      protocol::StreamStopped{std::string(protocol::StreamStopped::DISPLAY_LOST)}.write(),
      protocol::PointerReach{false, "no-panning"}.write(),
      protocol::PointerReach{false, "no-input"}.write(),
      protocol::WebrtcAnswer{"v=0"}.write(),
      protocol::WebrtcError{"no"}.write(),
      protocol::Cursor{true, 0.5, 0.25}.write(),
      protocol::Cursor{}.write(),
      shape.write(),
      protocol::CursorShape{}.write(),
      protocol::ScreenActivity{1234}.write(),
      protocol::ExtPanel{"ferntile", false}.write(),
      protocol::ExtChanged{std::vector<std::string>{"ferntile"}}.write(),
      protocol::ExtChanged{}.write(),
  };
  std::set<std::string> covered;
  for (const auto& w : written) {
    const std::string type = w.at("type").get<std::string>();
    covered.insert(type);
    // Starts as null, so a type without a branch below compares unequal to its message and fails.
    // A new message needs both a sample above and a branch here.
    rt::Json again;
    if (type == protocol::RegisterHost::TYPE) again = protocol::RegisterHost::read(w).write();
    if (type == protocol::RegisterMobile::TYPE) again = protocol::RegisterMobile::read(w).write();
    if (type == protocol::DeviceInfo::TYPE) again = protocol::DeviceInfo::read(w).write();
    if (type == protocol::Pointer::TYPE) again = protocol::Pointer::read(w).write();
    if (type == protocol::WebrtcOffer::TYPE) again = protocol::WebrtcOffer::read(w).write();
    if (type == protocol::Ext::TYPE) again = protocol::Ext::read(w).write();
    if (type == protocol::YourId::TYPE) again = protocol::YourId::read(w).write();
    if (type == protocol::PanelView::TYPE) again = protocol::PanelView::read(w).write();
    if (type == protocol::MobileJoined::TYPE) again = protocol::MobileJoined::read(w).write();
    if (type == protocol::MobileLeft::TYPE) again = protocol::MobileLeft::read(w).write();
    if (type == protocol::VdStatus::TYPE) again = protocol::VdStatus::read(w).write();
    if (type == protocol::VdError::TYPE) again = protocol::VdError::read(w).write();
    if (type == protocol::StreamReady::TYPE) again = protocol::StreamReady::read(w).write();
    if (type == protocol::StreamStopped::TYPE) again = protocol::StreamStopped::read(w).write();
    if (type == protocol::PointerReach::TYPE) again = protocol::PointerReach::read(w).write();
    if (type == protocol::WebrtcAnswer::TYPE) again = protocol::WebrtcAnswer::read(w).write();
    if (type == protocol::WebrtcError::TYPE) again = protocol::WebrtcError::read(w).write();
    if (type == protocol::Cursor::TYPE) again = protocol::Cursor::read(w).write();
    if (type == protocol::CursorShape::TYPE) again = protocol::CursorShape::read(w).write();
    if (type == protocol::ScreenActivity::TYPE) again = protocol::ScreenActivity::read(w).write();
    if (type == protocol::ExtPanel::TYPE) again = protocol::ExtPanel::read(w).write();
    if (type == protocol::ExtChanged::TYPE) again = protocol::ExtChanged::read(w).write();
    EXPECT_EQ(again, w) << w.dump();
  }
  // Every declared type is among them.
  for (const auto& t : protocol::PAGE_TO_HUB) {
    EXPECT_TRUE(covered.contains(std::string(t.type))) << t.type;
  }
  for (const auto& t : protocol::HUB_TO_PAGE) {
    EXPECT_TRUE(covered.contains(std::string(t.type))) << t.type;
  }
}

// Pins the exact text, because the round trip above cannot notice a member renamed in both `read`
// and `write`. The members come out in sorted order, not in the order they were set.
TEST(WsVocabulary, WireFormsThePagesRelyOn) {
  EXPECT_EQ(rt::dump(protocol::Cursor{}.write()), R"({"type":"cursor","visible":false})");
  // An empty shape still writes a null `png` and zero `vdW` and `vdH`, while `w`, `h` and the
  // `hot_` values are left out.
  EXPECT_EQ(rt::dump(protocol::CursorShape{}.write()), R"({"png":null,"type":"cursor-shape","vdH":0,"vdW":0})");
  EXPECT_EQ(rt::dump(protocol::PanelView{}.write()), R"({"ext":null,"type":"panel-view"})");
  // Unset optionals are left out here, unlike `ext` in "panel-view", which is written as null.
  EXPECT_EQ(rt::dump(protocol::VdError{"x", std::nullopt, std::nullopt}.write()), R"({"error":"x","type":"vd-error"})");
  // An extension's own "type" and "ext" give way to the relay's.
  EXPECT_EQ(rt::dump(protocol::Ext{"a", rt::Json{{"ext", "b"}, {"type", "c"}, {"n", 1}}}.write()),
            R"({"ext":"a","n":1,"type":"ext"})");
}

using hubtest::HubFixture;

TEST_F(HubFixture, AnUnknownTypeIsLoggedOncePerConnection) {
  testsupport::LogCapture log;
  auto page = connect(false);
  for (int i = 0; i < 5; ++i) {
    page->send({{"type", "from-a-newer-page"}});
  }
  // The registration works as a barrier: its reply comes after the five unknown messages have been
  // handled, so the log can be counted without a wait.
  page->send({{"type", "register-mobile"}});
  page->next_of("your-id");
  EXPECT_EQ(log.count("from-a-newer-page"), 1u) << log.text();
}
