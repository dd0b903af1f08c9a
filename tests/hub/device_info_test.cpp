// The size a "device-info" asks of the virtual display: landscape, or
// portrait once the display was turned.

#include "fixture.h"

using namespace hubtest;

namespace {

platform::fake::ApplyCall last_apply() {
  std::lock_guard lk(platform::fake::vdisplay().mu);
  const auto& all = platform::fake::vdisplay().applies;
  return all.empty() ? platform::fake::ApplyCall{} : all.back();
}

}  // namespace

TEST_F(HubFixture, DeviceInfoSizeFollowsTheRotation) {
  make_ready();
  auto phone = connect(false);
  phone->send({{"type", "register-mobile"}});
  phone->next_of("your-id");
  phone->next_of("panel-view");
  struct Case {
    bool rotated;
    int w, h;
    std::uint32_t want_w, want_h;
  } cases[] = {
      {false, 1080, 2400, 2400, 1080},
      {false, 2400, 1080, 2400, 1080},
      {true, 2400, 1080, 1080, 2400},
      {true, 1080, 2400, 1080, 2400},
  };
  for (const auto& c : cases) {
    with_state([&](hub::HubState& st) { st.rotated = c.rotated; });
    phone->send({{"type", "device-info"}, {"screenW", c.w}, {"screenH", c.h}});
    auto ready = phone->next_of("stream-ready");
    EXPECT_EQ(ready["rotated"], c.rotated);
    auto call = last_apply();
    EXPECT_EQ(call.width, c.want_w) << c.rotated << " " << c.w << "x" << c.h;
    EXPECT_EQ(call.height, c.want_h) << c.rotated << " " << c.w << "x" << c.h;
    auto st = state_copy();
    EXPECT_EQ(st.vd_w, static_cast<std::int32_t>(c.want_w));
    EXPECT_EQ(st.vd_h, static_cast<std::int32_t>(c.want_h));
  }
  phone->hang_up();
}
