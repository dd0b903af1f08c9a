/*
 * Runs a table of channel payloads through the message reader, each with a fresh shared state. A
 * keyframe request may only raise the flag, other typed objects come back whole for forwarding,
 * and malformed, untyped or too deeply nested input does neither.
 */
#include "rtc/datachannel.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ChannelMessage, KeyframeSetsTheFlagOthersGoToTheHub) {
  struct Case {
    const char* payload;
    bool keyframe;
    bool forwarded;
  };
  // A pointer whose "pad" nests arrays so that the message is `depth` deep.
  auto nested = [](std::size_t depth) {
    // The object is itself one level, so depth 128 takes 127 nested arrays inside it.
    return R"({"type":"pointer","phase":"down","pad":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  const std::string deepest_taken = nested(128);
  const std::string too_deep = nested(129);
  // About a million arrays are opened and none closed. The type comes first, yet the flag must
  // stay down.
  const std::string far_too_deep = R"({"type":"keyframe","pad":)" + std::string(1 << 20, '[');
  const Case cases[] = {
      {deepest_taken.c_str(), false, true},
      {too_deep.c_str(), false, false},  // read no further than the limit, and dropped
      {far_too_deep.c_str(), false, false},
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
    // Cleared first, so a raised flag can only come from this payload.
    shared.keyframe_requested = false;
    auto got = rtc::read_channel_message(c.payload, shared);
    EXPECT_EQ(shared.keyframe_requested.load(), c.keyframe);
    EXPECT_EQ(got.has_value(), c.forwarded);
    if (got) {
      EXPECT_EQ(*got, rt::Json::parse(c.payload));  // the whole object, unchanged
    }
  }
}

}  // namespace
