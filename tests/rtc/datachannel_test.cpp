#include "rtc/datachannel.h"

#include <gtest/gtest.h>

namespace {

TEST(ChannelMessage, KeyframeSetsTheFlagOthersGoToTheHub) {
  struct Case {
    const char* payload;
    bool keyframe;
    bool forwarded;
  };
  const Case cases[] = {
      {R"({"type":"keyframe"})", true, false},
      {R"({"type":"keyframe","reason":"lost"})", true, false},
      {R"({"type":"Keyframe"})", false, true},  // case-sensitive
      {R"({"type":"pointer","x":0.5,"y":0.5,"phase":"down"})", false, true},
      {R"("keyframe")", false, false},
      {"", false, false},
      {R"({"type":5})", false, false},
      {R"({"x":1})", false, false},
      {"{not json", false, false},
      {"[1,2]", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    capture::Shared shared;
    shared.keyframe_requested = false;
    auto [tx, rx] = rt::unbounded<rt::Json>();
    rtc::handle_channel_message(c.payload, shared, tx);
    EXPECT_EQ(shared.keyframe_requested.load(), c.keyframe);
    auto got = rx.try_recv();
    EXPECT_EQ(got.has_value(), c.forwarded);
    if (got) {
      EXPECT_EQ(*got, rt::Json::parse(c.payload));  // the whole object, unchanged
    }
  }
}

TEST(ChannelMessage, ClosedHubStillTakesKeyframes) {
  capture::Shared shared;
  shared.keyframe_requested = false;
  auto [tx, rx] = rt::unbounded<rt::Json>();
  rx.close();
  rtc::handle_channel_message(R"({"type":"pointer"})", shared, tx);
  rtc::handle_channel_message(R"({"type":"keyframe"})", shared, tx);
  EXPECT_TRUE(shared.keyframe_requested.load());
}

}  // namespace
