// Registration, leaving, the key epoch and malformed input on in-memory "/ws"
// connections.

#include <regex>

#include "fixture.h"

using namespace hubtest;

namespace {
// The kind is checked first because `get<std::string>` throws on a value that is not a string.
// `regex_match` has to cover the whole text, so seven or nine digits fail.
bool is_phone_id(const rt::Json& v) {
  return v.is_string() && std::regex_match(v.get<std::string>(), std::regex("^[0-9a-f]{8}$"));
}

// A socket that takes one registration, then never completes a read or write
// until it is cut. Its steps are plain functions taking the state by value:
// a coroutine lambda's captures die with the copy of the Transport that
// called it, and the session calls `shutdown` from copies that end at once.
struct Stuck {
  // The one way out for a pending read or write: `stuck_shutdown` cancels it, and both coroutines
  // waiting on it resume.
  rt::CancelToken cut;
  // Counts the calls to `stuck_read`, so that the first can deliver the registration and later
  // ones hang.
  std::atomic<int> reads{0};
};

// The shared pointer is a by-value parameter, so it lives in the coroutine's frame and keeps the
// state alive while the read is suspended.
rt::Task<std::optional<hub::Incoming>> stuck_read(std::shared_ptr<Stuck> s) {
  // The increment yields the old value, so only the first call sees 0.
  if (s->reads++ == 0) {
    co_return hub::Incoming{true, R"({"type":"register-mobile"})"};
  }
  co_await s->cut.cancelled();
  co_return std::nullopt;
}

// Reports failure once the socket is cut. Until then the session sees a write that neither
// succeeds nor fails, which is the case its time limit is for.
rt::Task<bool> stuck_write(std::shared_ptr<Stuck> s) {
  co_await s->cut.cancelled();
  co_return false;
}

rt::Task<void> stuck_shutdown(std::shared_ptr<Stuck> s) {
  s->cut.cancel();
  co_return;
}
}  // namespace

// The sample covers leading zeros: 0x00 must give "00" and 0x0f must give "0f", or the id would
// come out shorter than eight digits.
TEST(PhoneId, EightLowercaseHexDigitsInByteOrder) {
  const std::uint8_t bytes[4] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(hub::id_from_bytes(bytes), "000fa0ff");
  // Tests the form of random ids over 50 draws, not that they differ from one another.
  for (int i = 0; i < 50; ++i) {
    EXPECT_TRUE(is_phone_id(hub::random_id()));
  }
}

TEST(StreamReady, Members) {
  // The first argument becomes `rotated` and the second `webrtc`. No reason member is written when
  // the stream is announced this way.
  EXPECT_EQ(rt::dump(hub::stream_ready(true, false)),
            R"({"rotated":true,"type":"stream-ready","url":"/stream","webrtc":false})");
}

// The order of the two replies is part of the check. The view is also kept in the hub's state, so
// a phone that registers after a change starts with the current view instead of null.
TEST_F(HubFixture, RegisterMobileGetsItsIdThenThePanelView) {
  auto phone = connect(false);
  phone->send({{"type", "register-mobile"}});
  auto id = phone->next();
  ASSERT_EQ(id.size(), 2u) << id.dump();
  EXPECT_EQ(id["type"], "your-id");
  EXPECT_TRUE(is_phone_id(id["id"]));
  EXPECT_EQ(rt::dump(phone->next()), R"({"ext":null,"type":"panel-view"})");

  run(hub().set_panel_view("ferntile"));
  EXPECT_EQ(rt::dump(phone->next()), R"({"ext":"ferntile","type":"panel-view"})");
  auto second = connect(false);
  second->send({{"type", "register-mobile"}});
  second->next_of("your-id");
  EXPECT_EQ(rt::dump(second->next()), R"({"ext":"ferntile","type":"panel-view"})");
  EXPECT_EQ(state_copy().clients.size(), 2u);
}

TEST_F(HubFixture, DesktopGetsStatusThenEveryPhoneThenJoinsAndLeaves) {
  auto a = connect(false);
  auto b = connect(false);
  a->send({{"type", "register-mobile"}});
  // Waiting for the id makes sure this phone is registered before the desktop page arrives.
  // Otherwise its "mobile-joined" could come as a later event instead of as part of the desktop's
  // first messages.
  auto id_a = a->next_of("your-id")["id"];
  b->send({{"type", "register-mobile"}});
  auto id_b = b->next_of("your-id")["id"];

  auto desk = connect(true);
  desk->send({{"type", "register-host"}});
  auto status = desk->next_of("vd-status");
  for (const char* key : {"created", "fps", "height", "method", "output", "width"}) {
    EXPECT_TRUE(status.contains(key)) << key;
  }
  // The six keys above plus `type`; a new member in the status has to be counted here.
  EXPECT_EQ(status.size(), 7u);
  // Collected in a set because the test does not fix the order in which phones already present are
  // announced.
  std::set<std::string> joined;
  for (int i = 0; i < 2; ++i) {
    auto j = desk->next_of("mobile-joined");
    EXPECT_EQ(j.size(), 2u);
    joined.insert(j["id"].get<std::string>());
  }
  EXPECT_EQ(joined, (std::set<std::string>{id_a.get<std::string>(), id_b.get<std::string>()}));

  auto c = connect(false);
  c->send({{"type", "register-mobile"}});
  auto id_c = c->next_of("your-id")["id"];
  EXPECT_EQ(desk->next(), (rt::Json{{"id", id_c}, {"type", "mobile-joined"}}));

  // Sets the rotation and the phone's size by hand, so that the checks below can tell when they
  // are reset: not while one phone is left, but once the last one has gone.
  with_state([](hub::HubState& st) {
    st.rotated = true;
    st.mobile_w = 2400;
    st.mobile_h = 1080;
  });
  a->hang_up();
  // Reading the notice first matters: it shows that the hub has processed the leaving before the
  // state is copied.
  EXPECT_EQ(desk->next(), (rt::Json{{"id", id_a}, {"type", "mobile-left"}}));
  b->hang_up();
  EXPECT_EQ(desk->next(), (rt::Json{{"id", id_b}, {"type", "mobile-left"}}));
  EXPECT_TRUE(state_copy().rotated) << "a phone is still connected";
  c->hang_up();
  EXPECT_EQ(desk->next(), (rt::Json{{"id", id_c}, {"type", "mobile-left"}}));
  auto st = state_copy();
  EXPECT_TRUE(st.clients.empty());
  EXPECT_FALSE(st.rotated);
  EXPECT_EQ(st.mobile_w, 0);
  EXPECT_EQ(st.mobile_h, 0);
  // The last phone's departure clears what belongs to phones and leaves the desktop slot filled.
  EXPECT_TRUE(st.desktop.has_value());

  desk->hang_up();
  EXPECT_FALSE(state_copy().desktop.has_value());
}

// `connect(false)` stands for a page on another machine, and the desktop role is granted only to
// local ones. The connection stays open after the refusal and can still register as a phone.
TEST_F(HubFixture, RegisterHostFromAnotherMachineIsIgnored) {
  auto impostor = connect(false);
  impostor->send({{"type", "register-host"}});
  impostor->send({{"type", "register-mobile"}});
  impostor->next_of("your-id");  // the first reply: nothing came for register-host
  EXPECT_FALSE(state_copy().desktop.has_value());
}

// The inputs fail at different stages: text that does not parse, a binary frame, JSON that is not
// an object, a `type` that is not a string, an unknown type, and known types sent before a role is
// taken. The registration at the end shows that none of them closed the connection.
TEST_F(HubFixture, NoReplyToGarbageBinaryOrUnknownMessages) {
  auto page = connect(false);
  page->send_raw("not json {");
  page->send_raw("{\"type\":\"register-mobile\"}", false);  // binary: ignored even when it reads as a message
  page->send_raw("[1,2,3]");
  page->send_raw("{\"type\":7}");
  page->send_raw("{\"type\":\"register-mobilex\"}");
  page->send_raw("{\"type\":\"webrtc-offer\",\"sdp\":\"v=0\"}");  // no role yet
  page->send_raw("{\"type\":\"ext\",\"ext\":\"quillpad\"}");        // no role yet
  page->send_raw("\"text\"");
  page->send({{"type", "register-mobile"}});
  page->next_of("your-id");
  page->next_of("panel-view");
  EXPECT_EQ(state_copy().clients.size(), 1u);
}

// Four kinds of connection meet one key change. Registered phones end wherever they run, and so
// does an unregistered page from another machine; a registered desktop page and an unregistered
// local page stay.
TEST_F(HubFixture, KeyChangeEndsPhonesAndForeignPagesButKeepsTheDesktop) {
  auto desk = connect(true, "desk");
  desk->send({{"type", "register-host"}});
  desk->next_of("vd-status");
  auto lan_phone = connect(false);
  lan_phone->send({{"type", "register-mobile"}});
  auto lan_id = lan_phone->next_of("your-id")["id"];
  lan_phone->next_of("panel-view");
  auto local_phone = connect(true);
  local_phone->send({{"type", "register-mobile"}});
  auto local_id = local_phone->next_of("your-id")["id"];
  local_phone->next_of("panel-view");
  auto lan_silent = connect(false);    // from another machine, not registered
  auto local_silent = connect(true);   // this machine, not registered
  // Both join notices are read before the key changes, which also gives the set of ids that the
  // departures are compared with.
  std::set<std::string> joined;
  for (int i = 0; i < 2; ++i) {
    joined.insert(desk->next_of("mobile-joined")["id"].get<std::string>());
  }

  // Sessions subscribe to this counter, so raising it is what a key change looks like to them.
  epoch_.modify([](std::uint64_t& v) { ++v; });

  lan_phone->until_closed();
  local_phone->until_closed();
  lan_silent->until_closed();
  EXPECT_TRUE(lan_phone->session_ended());
  EXPECT_TRUE(local_phone->session_ended());
  // The two phones end independently, so their departures are compared as a set.
  std::set<std::string> left;
  for (int i = 0; i < 2; ++i) {
    left.insert(desk->next_of("mobile-left")["id"].get<std::string>());
  }
  EXPECT_EQ(left, joined);

  // The desktop page and the local unregistered page are still served.
  local_silent->send({{"type", "register-host"}});
  // This page was opened before the key change, so an answer to its registration proves that its
  // session survived.
  local_silent->next_of("vd-status");
  EXPECT_TRUE(state_copy().clients.empty());
}

TEST_F(HubFixture, PageOpenedBeforeAKeyChangeEndsOnceItRegistersAsAPhone) {
  auto desk = connect(true);
  desk->send({{"type", "register-host"}});
  desk->next_of("vd-status");
  // Has to be a local page: one from another machine would be ended by the key change itself,
  // before it could register.
  auto page = connect(true);
  epoch_.modify([](std::uint64_t& v) { ++v; });
  page->send({{"type", "register-mobile"}});
  auto before_close = page->until_closed();
  // Guards the index below. Only the id is required before the close, because the panel view may
  // or may not get out in time.
  ASSERT_GE(before_close.size(), 1u);
  EXPECT_EQ(before_close[0]["type"], "your-id");
  auto id = before_close[0]["id"];
  // The short-lived phone is still announced and then withdrawn, so the desktop page is not left
  // with an entry for it.
  desk->next_of("mobile-joined");
  EXPECT_EQ(desk->next(), (rt::Json{{"id", id}, {"type", "mobile-left"}}));
}

TEST_F(HubFixture, ASecondRegistrationUndoesTheFirst) {
  auto desk = connect(true);
  desk->send({{"type", "register-host"}});
  desk->next_of("vd-status");

  // Connected as a local page because it later asks for the desktop role, which is refused to
  // other machines.
  auto phone = connect(true);
  phone->send({{"type", "register-mobile"}});
  auto first = phone->next_of("your-id")["id"];
  phone->next_of("panel-view");
  phone->send({{"type", "register-mobile"}});
  auto second = phone->next_of("your-id")["id"];
  EXPECT_NE(first, second);
  // The old id leaves before the new one joins, so the desktop page does not count one connection
  // as two phones.
  EXPECT_EQ(desk->next(), (rt::Json{{"id", first}, {"type", "mobile-joined"}}));
  EXPECT_EQ(desk->next(), (rt::Json{{"id", first}, {"type", "mobile-left"}}));
  EXPECT_EQ(desk->next(), (rt::Json{{"id", second}, {"type", "mobile-joined"}}));
  auto st = state_copy();
  ASSERT_EQ(st.clients.size(), 1u);
  EXPECT_EQ(st.clients.begin()->first, second.get<std::string>());

  // Phone, then desktop page: the phone entry goes.
  phone->next_of("panel-view");
  phone->send({{"type", "register-host"}});
  phone->next_of("vd-status");
  // The notice still reaches `desk`: the phone role is undone before this connection takes over
  // the desktop slot.
  EXPECT_EQ(desk->next(), (rt::Json{{"id", second}, {"type", "mobile-left"}}));
  EXPECT_TRUE(state_copy().clients.empty());

  // Desktop page, then phone: the desktop slot no longer holds this connection.
  phone->send({{"type", "register-mobile"}});
  phone->next_of("your-id");
  // The slot is empty although `desk` is still connected. Its place was taken by the later
  // registration and is not given back when that one ends.
  EXPECT_FALSE(state_copy().desktop.has_value());
  phone->hang_up();
  EXPECT_TRUE(state_copy().clients.empty());
}

TEST_F(HubFixture, SendToMobilesAndHost) {
  // Nobody there: nothing to send to, and nothing fails.
  run(hub().send_to_mobiles({{"type", "x"}}));
  run(hub().send_to_mobiles({{"type", "x"}}, "00000000"));
  run(hub().send_to_host({{"type", "x"}}));
  run(hub().broadcast_vd_status());

  auto desk = connect(true);
  desk->send({{"type", "register-host"}});
  desk->next_of("vd-status");
  auto a = connect(false);
  a->send({{"type", "register-mobile"}});
  auto id_a = a->next_of("your-id")["id"].get<std::string>();
  a->next_of("panel-view");
  auto b = registered_phone(connect(false));
  // Both join notices are read here so that the desktop's next message is the one sent below.
  desk->next_of("mobile-joined");
  desk->next_of("mobile-joined");

  run(hub().send_to_mobiles({{"type", "only-a"}}, id_a));
  // An id that matches no phone sends nothing; it does not fall back to sending to all. If it did,
  // "nobody" would arrive ahead of "phones" below.
  run(hub().send_to_mobiles({{"type", "nobody"}}, "ffffffff"));
  run(hub().send_to_mobiles({{"type", "phones"}}));
  run(hub().send_to_host({{"type", "desk"}}));
  run(hub().broadcast_vd_status());
  EXPECT_EQ(a->next()["type"], "only-a");
  EXPECT_EQ(a->next()["type"], "phones");
  EXPECT_EQ(b->next()["type"], "phones");
  EXPECT_EQ(desk->next()["type"], "desk");
  EXPECT_EQ(desk->next()["type"], "vd-status");
  // Round trip: nothing else was queued for the phones.
  run(hub().send_to_mobiles({{"type", "marker"}}));
  // A stray message queued earlier would come out before the marker and fail these checks.
  EXPECT_EQ(a->next()["type"], "marker");
  EXPECT_EQ(b->next()["type"], "marker");
}

TEST_F(HubFixture, PanelViewReachesPhonesOnly) {
  auto desk = connect(true);
  desk->send({{"type", "register-host"}});
  desk->next_of("vd-status");
  auto phone = registered_phone(connect(false));
  desk->next_of("mobile-joined");

  run(hub().set_panel_view("quillpad"));
  EXPECT_EQ(rt::dump(phone->next()), R"({"ext":"quillpad","type":"panel-view"})");
  run(hub().set_panel_view(std::nullopt));
  EXPECT_EQ(rt::dump(phone->next()), R"({"ext":null,"type":"panel-view"})");
  EXPECT_FALSE(state_copy().panel_view.has_value());
  run(hub().send_to_host({{"type", "marker"}}));
  EXPECT_EQ(desk->next()["type"], "marker");  // the desktop page got no panel-view
}

// Six rounds of 50 phones give 300 joins and 300 departures under mixed traffic. Even phones are
// local and hang up; odd ones come from another machine and end by a key change in rounds 0, 2 and
// 4, and by their client being destroyed in the others.
TEST_F(HubFixture, SoakOfPhonesJoiningAndLeavingWhileMessagesFlow) {
  constexpr int rounds = 6;
  constexpr int per_round = 50;
  auto desk = connect(true, "desk");
  desk->send({{"type", "register-host"}});
  desk->next_of("vd-status");
  // The display is an optional, so 0 is a set value and not the same as having none.
  with_state([](hub::HubState& st) { st.capture_display = 0; });
  int joined = 0;
  int left = 0;
  for (int r = 0; r < rounds; ++r) {
    std::vector<std::unique_ptr<Client>> phones;
    for (int i = 0; i < per_round; ++i) {
      phones.push_back(connect((i % 2) == 0));
      phones.back()->send({{"type", "register-mobile"}});
      phones.back()->send_raw("garbage");
      phones.back()->send({{"type", "pointer"}, {"phase", "down"}, {"x", 0.5}, {"y", 0.5}});
      phones.back()->send({{"type", "ext"}, {"ext", "quillpad"}, {"k", i}});
    }
    // The phones must be registered before the broadcast and the departures, or the join count
    // would depend on timing.
    for (auto& p : phones) {
      p->next_of("your-id");
    }
    run(hub().send_to_mobiles({{"type", "broadcast"}}));
    // Half leave by hanging up, half by the key changing under them.
    for (int i = 0; i < per_round; i += 2) {
      phones[i]->hang_up();
    }
    if (r % 2 == 0) {
      epoch_.modify([](std::uint64_t& v) { ++v; });
      for (int i = 1; i < per_round; i += 2) {
        phones[i]->until_closed();
        EXPECT_TRUE(phones[i]->session_ended());
      }
    }
    phones.clear();
    for (;;) {
      auto m = desk->next();
      if (m["type"] == "mobile-joined") {
        ++joined;
      } else if (m["type"] == "mobile-left") {
        ++left;
      }
      // `left` runs on across rounds, so the goal is 50 after the first, 100 after the second and
      // 300 at the end. A round is over only when the desktop page has been told of its last
      // departure.
      if (left == (r + 1) * per_round) {
        break;
      }
      ASSERT_TRUE(m.is_object());
    }
  }
  EXPECT_EQ(joined, rounds * per_round);
  auto st = state_copy();
  EXPECT_TRUE(st.clients.empty());
  EXPECT_TRUE(st.desktop.has_value());
  EXPECT_TRUE(hub().live_connections.wait_for(1, 5s)) << hub().live_connections.load();  // the desktop page only
  EXPECT_EQ(hub_.use_count(), 2) << "a task still holds the hub";
}

// A page whose socket takes one message and then never completes a write:
// past the write limit the session cuts the socket and cleans up.
TEST_F(HubFixture, AWriteThatNeverEndsClosesTheConnectionAfterTheLimit) {
  // The desktop page serves as the witness: the stuck phone cannot receive anything, so its
  // joining and leaving are seen from here.
  auto desk = connect(true, "desk");
  desk->send({{"type", "register-host"}});
  desk->next_of("vd-status");

  auto s = std::make_shared<Stuck>();
  // The callbacks are ordinary lambdas that hand the shared state to the coroutines above. The
  // strand keeps this connection's handlers from running at the same time.
  hub::Transport t{asio::make_strand(runtime_->executor()), [s] { return stuck_read(s); },
                   [s](const hub::WsMessage&) { return stuck_write(s); }, [s] { return stuck_shutdown(s); }, {}};
  // The queue limit of 1 MiB is far above what this phone is sent, so it is the 200 ms write limit
  // that ends the session.
  auto session = rt::spawn_joinable(
      runtime_->executor(),
      hub::handle_connection(hub_, std::move(t), epoch_.subscribe(), false,
                             hub::SessionLimits{.queued_bytes = 1 << 20, .write_time = 200ms}),
      "stuck ws");
  desk->next_of("mobile-joined");
  desk->next_of("mobile-left");  // without the limit the phone would stay
  // Shows that the session itself called the transport's shutdown; nothing else here cancels the
  // token.
  EXPECT_TRUE(s->cut.is_cancelled());
  // The cut must also release the pending read and write, or the session could not finish and the
  // join would run out of time.
  EXPECT_TRUE(run(session.join(10s)));
}
