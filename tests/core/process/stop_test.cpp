// Stopping `quillmar --headless` as a user's session does (Ctrl+C, SIGTERM at
// log-out, SIGHUP when its terminal closes) while a phone holds the pointer
// and quillpad holds a key on the virtual display that grew the screen: the
// desktop is given back as it was, the phone is told, the program exits 0.
// And once its X server is gone, Ctrl+C still ends it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "support/process.h"
#include "support/program.h"
#include "support/x_input_state.h"
#include "support/xserver.h"

using namespace std::chrono_literals;
using rt::Json;

// Named: the suite's files are compiled together.
namespace stopping {

constexpr auto WAIT = 20s;

bool wait_until(const std::function<bool()>& ok, std::chrono::milliseconds limit = WAIT) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    ::poll(nullptr, 0, 20);
  }
  return true;
}

bool has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

testsupport::HttpReply request(const testsupport::Program& p, const std::string& method, const std::string& target,
                               const Json& body = nullptr) {
  testsupport::HttpRequest r{method, target, p.key(), {}, body.is_null() ? std::string() : body.dump()};
  if (!body.is_null()) {
    r.headers.emplace_back("content-type", "application/json");
  }
  return testsupport::http(testsupport::HttpPeer{.port = p.port()}, r);
}

bool quillpad_running(const testsupport::Program& p) {
  const Json list = request(p, "GET", "/api/ext").json();
  for (const auto& e : list.is_array() ? list : Json::array()) {
    if (e.is_object() && e.value("id", "") == "quillpad") {
      return e.value("connected", false);
    }
  }
  return false;
}

Json alt_held(const std::string& phase) {
  return {{"type", "ext"},
          {"ext", "quillpad"},
          {"kind", "button"},
          {"key", "alt"},
          {"phase", phase},
          {"mode", "hold"},
          {"action", {{"kind", "key"}, {"keys", "alt"}}}};
}

TEST(Stop, EachSignalGivesTheDesktopBackTellsThePhoneAndExitsZero) {
  const int signals[] = {SIGINT, SIGTERM, SIGHUP};
  for (int sig : signals) {
    SCOPED_TRACE(::sigabbrev_np(sig));
    auto x = testsupport::XServer::start(testsupport::XServer::Kind::DummyXorg);
    const auto before = testsupport::desktop_state();
    testsupport::Program quillmar;
    auto log = [&] { return quillmar.log(); };
    ASSERT_EQ(request(quillmar, "POST", "/api/ext/quillpad", {{"enabled", true}}).status, 200) << log();
    ASSERT_TRUE(wait_until([&] { return quillpad_running(quillmar); })) << log();
    const pid_t quillpad = testsupport::child_named(quillmar.pid(), "quillpad");

    testsupport::WsPage phone(quillmar.port(), quillmar.key());
    phone.register_mobile();
    ASSERT_TRUE(phone.ask_for_picture(1280, 720, WAIT)) << log();
    phone.send({{"type", "pointer"}, {"phase", "down"}, {"x", 0.5}, {"y", 0.5}});
    phone.send(alt_held("down"));
    ASSERT_TRUE(wait_until([&] {
      auto now = testsupport::desktop_state();
      return now.monitors != before.monitors && has(now.keys, "Alt_L") && !now.buttons.empty();
    })) << testsupport::desktop_state().describe() << log();

    quillmar.proc().signal(sig);
    auto status = quillmar.proc().wait_exit(5s);
    ASSERT_TRUE(status) << "still running 5 s after the signal\n" << log();
    EXPECT_EQ(*status, 0) << log();
    const auto after = testsupport::desktop_state();
    EXPECT_EQ(after, before);
    ASSERT_GT(quillpad, 0);
    EXPECT_TRUE(wait_until([&] { return !testsupport::process_alive(quillpad); }, 2s)) << "quillpad outlived it";

    const Json told = phone.next_of_skipping("stream-stopped", 1s);
    EXPECT_EQ(told.is_object() ? told.value("reason", "") : "", "quit") << told.dump();
    EXPECT_TRUE(phone.ended_by_server(1s));
  }
}

TEST(Stop, CtrlCEndsTheProgramOnceItsXServerIsGone) {
  // Our server on a number far above those other tests' servers take by
  // counting up from 0, so none of them takes it between ours ending and the hold.
  std::string number;
  {
    testsupport::UnusedDisplay far;
    number = far.display().substr(1);
  }
  testsupport::ScopedEnv at_number({{"QM_X_NUMBER", number}});
  std::optional<testsupport::XServer> x(testsupport::XServer::start(testsupport::XServer::Kind::DummyXorg));
  const std::string display = x->display();
  ASSERT_EQ(display, ":" + number);
  testsupport::Program quillmar;
  auto log = [&] { return quillmar.log(); };
  // A phone watching: capture, the cursor's watch and the display's watch
  // each hold a connection to the server.
  testsupport::WsPage phone(quillmar.port(), quillmar.key());
  phone.register_mobile();
  ASSERT_TRUE(phone.ask_for_picture(1280, 720, WAIT)) << log();

  x.reset();
  // Nobody else's server may take the number while ours is away.
  testsupport::UnusedDisplay held(display);
  if (!phone.read_until_type("stream-stopped", WAIT)) {
    // Whether the program itself went with the server says where to look.
    auto ended = quillmar.proc().wait_exit(std::chrono::seconds(2));
    FAIL() << "the phone heard no stream-stopped (" << (phone.timed_out() ? "timed out" : "connection ended")
           << "; the program " << (ended ? "exited with " + std::to_string(*ended) : std::string("runs on")) << ")\n"
           << log();
  }

  quillmar.proc().signal(SIGINT);
  auto status = quillmar.proc().wait_exit(WAIT);
  ASSERT_TRUE(status) << "Ctrl+C did not end it\n" << log();
  EXPECT_EQ(*status, 0) << log();
}

}  // namespace stopping
