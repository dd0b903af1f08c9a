// The capture API seen from the phones: a stop tells them, a start that
// starts a stream brings them back, a start while one runs leaves them be.

#include "fixture.h"

using namespace hubtest;

TEST_F(HubFixture, StopTellsThePhonesAndAStartBringsThemBack) {
  make_ready();
  auto phone = connect(false);
  phone->send({{"type", "register-mobile"}});
  phone->next_of("your-id");
  phone->next_of("panel-view");
  phone->send({{"type", "device-info"}, {"screenW", 2400}, {"screenH", 1080}});
  phone->next_of("stream-ready");

  run(hub().stop_capture());
  EXPECT_EQ(rt::dump(phone->next()), R"({"reason":"stopped","type":"stream-stopped"})");
  EXPECT_FALSE(capture_.is_running());

  run(hub().start_capture(0));
  EXPECT_EQ(rt::dump(phone->next()), R"({"rotated":false,"type":"stream-ready","url":"/stream","webrtc":false})");
  // Started again while it runs: the phones' streams go on untouched.
  run(hub().start_capture(0));
  run(hub().send_to_mobiles({{"type", "marker"}}));
  EXPECT_EQ(phone->next()["type"], "marker");
}
