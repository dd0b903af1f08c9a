// The MJPEG body, the capture API and the virtual-display routes against the
// scripted platform (display lists, virtual output, screen).

#include <gtest/gtest.h>

#include <boost/asio/buffers_iterator.hpp>

#include "media/media_fixture.h"
#include "platform/fake/fake.h"
#include "platform/fake/fake_capture.h"
#include "platform/fake/fake_vdisplay.h"
#include "server/media_routes.h"

namespace {

using namespace mediatest;
using http::verb;

std::string chunk_bytes(const server::Chunk& c) {
  std::string out;
  for (const auto& b : c.buffers) {
    out.append(static_cast<const char*>(b.data()), b.size());
  }
  return out;
}

capture::Jpeg picture(const std::string& text) {
  return std::make_shared<const capture::Bytes>(text.begin(), text.end());
}

class Media : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::fake::reset();
    platform::fake::reset_vdisplay();
    platform::fake::reset_capture();
  }
  void TearDown() override {
    platform::fake::reset_vdisplay();
  }

  // The body's next chunk, or nothing (the body ended); fails after 5 s.
  std::optional<std::string> next_chunk(server::Streamed& s) {
    auto r = bed_->runtime.block_on(rt::with_timeout(5s, s.next()));
    if (!r) {
      ADD_FAILURE() << "no chunk within 5 s";
      return std::nullopt;
    }
    if (!*r) {
      return std::nullopt;
    }
    return chunk_bytes(**r);
  }
  // True when no chunk comes within `d` (the body waits).
  bool waits(server::Streamed& s, std::chrono::milliseconds d) {
    return !bed_->runtime.block_on(rt::with_timeout(d, s.next())).has_value();
  }

  server::Streamed open_stream() {
    server::Ctx ctx{bed_->table->state(), server::Peer{}, server::Request{}, {}};
    return bed_->runtime.block_on(server::stream_handler(std::move(ctx)));
  }

  // Makes the scripted virtual display (index 1, right of FAKE0).
  void make_virtual_display() {
    std::lock_guard lk(bed_->vd->mu);
    ASSERT_TRUE(bed_->vd->vd.create(2400, 1080, 60).ok());
    ASSERT_EQ(bed_->vd->vd.find_display_index(), 1u);
  }

  std::unique_ptr<Bed> bed_ = std::make_unique<Bed>();
};

TEST_F(Media, StreamFraming) {
  rt::Watch<capture::Jpeg> jpegs = bed_->capture.jpeg_channel();
  auto s = open_stream();
  EXPECT_EQ(s.head.result(), http::status::ok);
  EXPECT_EQ(s.head[http::field::content_type], "multipart/x-mixed-replace; boundary=frame");

  auto first = next_chunk(s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "--frame\r\nContent-Type: image/jpeg\r\n\r\n");
  EXPECT_EQ(first->size(), 37u);
  EXPECT_TRUE(waits(s, 200ms));  // capture stopped: nothing after the header

  const std::string jpeg(5000, 'j');
  jpegs.send(picture(jpeg));
  auto second = next_chunk(s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), jpeg.size() + 39);
  EXPECT_EQ(*second, jpeg + "\r\n--frame\r\nContent-Type: image/jpeg\r\n\r\n");

  jpegs.send(picture(""));  // stopped: skipped, the response stays open
  EXPECT_TRUE(waits(s, 200ms));
  jpegs.send(picture("again"));
  EXPECT_EQ(next_chunk(s), "again\r\n--frame\r\nContent-Type: image/jpeg\r\n\r\n");
}

TEST_F(Media, StreamStartsWithTheCurrentPicture) {
  rt::Watch<capture::Jpeg> jpegs = bed_->capture.jpeg_channel();
  jpegs.send(picture("current"));
  bed_->capture.shared()->jpeg_current = true;  // of the newest grab
  auto s = open_stream();
  EXPECT_EQ(next_chunk(s)->size(), 37u);
  EXPECT_EQ(next_chunk(s), "current\r\n--frame\r\nContent-Type: image/jpeg\r\n\r\n");
}

// A picture left from before the grab loop stopped for nobody (or from while
// JPEG waited for a viewer) may not show the screen: the next one comes first.
TEST_F(Media, StreamSkipsAPictureThatMayBeStale) {
  rt::Watch<capture::Jpeg> jpegs = bed_->capture.jpeg_channel();
  jpegs.send(picture("old"));
  bed_->capture.shared()->jpeg_current = false;
  auto s = open_stream();
  EXPECT_EQ(next_chunk(s)->size(), 37u);
  EXPECT_TRUE(waits(s, 200ms));
  jpegs.send(picture("new"));
  EXPECT_EQ(next_chunk(s), "new\r\n--frame\r\nContent-Type: image/jpeg\r\n\r\n");
}

TEST_F(Media, SlowReaderGetsTheNewestPictureWithoutBacklog) {
  rt::Watch<capture::Jpeg> jpegs = bed_->capture.jpeg_channel();
  auto s = open_stream();
  ASSERT_TRUE(next_chunk(s));
  for (int i = 1; i <= 50; ++i) {
    jpegs.send(picture("p" + std::to_string(i)));
    std::this_thread::yield();
  }
  std::vector<int> got;
  while (got.empty() || got.back() != 50) {
    auto c = next_chunk(s);
    ASSERT_TRUE(c);
    got.push_back(std::stoi(c->substr(1, c->find('\r') - 1)));
  }
  EXPECT_LE(got.size(), 2u);  // one taken as the first came, then the newest
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_TRUE(waits(s, 200ms));
}

TEST_F(Media, KeyRegenerationEndsTheStream) {
  rt::Watch<capture::Jpeg> jpegs = bed_->capture.jpeg_channel();
  auto waiting = open_stream();
  auto later = open_stream();
  ASSERT_TRUE(next_chunk(waiting));
  jpegs.send(picture("x"));

  // One body is waiting for a picture when the key changes, the other is not polled.
  auto pending = std::async(std::launch::async, [&] { return next_chunk(waiting); });
  ASSERT_TRUE(pending.get());  // the picture
  auto pending2 = std::async(std::launch::async, [&] { return next_chunk(waiting); });
  std::this_thread::sleep_for(50ms);  // most likely waiting by now; either way it must end
  ASSERT_TRUE(server::auth::regenerate_key().ok());
  EXPECT_FALSE(pending2.get());
  EXPECT_FALSE(next_chunk(later));  // checked before its first chunk
  jpegs.send(picture("y"));
  EXPECT_FALSE(next_chunk(waiting));  // ended for good
}

TEST_F(Media, CaptureStartAndStop) {
  make_virtual_display();
  const auto count0 = bed_->state().change_count;
  // No body, an empty body, a body that is not JSON: the virtual display at the base rate.
  for (const auto& [body, type] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"{nope", "application/json"}, {R"({"display":0})", "text/plain"}}) {
    EXPECT_EQ(api(*bed_, verb::post, "/api/capture/start", body, type), Json::parse(R"({"display":1,"ok":true})"))
        << body;
  }
  EXPECT_EQ(bed_->capture.display(), std::optional<std::size_t>(1));
  auto st = bed_->state();
  EXPECT_TRUE(st.streaming);
  EXPECT_FALSE(st.auto_follow);
  EXPECT_EQ(st.capture_display, std::optional<std::size_t>(1));
  EXPECT_EQ(st.change_count, count0 + 3);
  EXPECT_EQ(bed_->hub->current_fps.load(), 60u);

  // A session that runs keeps its display: the reply and the state name it.
  EXPECT_EQ(api(*bed_, verb::post, "/api/capture/start", R"({"display":0})"), Json::parse(R"({"display":1,"ok":true})"));
  EXPECT_EQ(bed_->state().capture_display, std::optional<std::size_t>(1));

  bed_->with_state([](hub::HubState& s) {
    s.rotated = true;
    s.vd_w = 1080;
    s.vd_h = 2400;
  });
  EXPECT_EQ(api(*bed_, verb::post, "/api/capture/stop", "ignored", "text/plain"), Json::parse(R"({"ok":true})"));
  EXPECT_FALSE(bed_->capture.is_running());
  st = bed_->state();
  EXPECT_FALSE(st.streaming);
  EXPECT_FALSE(st.rotated);
  EXPECT_FALSE(st.capture_display);
  EXPECT_EQ(st.vd_w, 1080);
  EXPECT_EQ(st.vd_h, 2400);
  EXPECT_EQ(st.change_count, count0 + 5);
  EXPECT_EQ(api(*bed_, verb::post, "/api/capture/stop"), Json::parse(R"({"ok":true})"));
  EXPECT_EQ(bed_->state().change_count, count0 + 6);
}

TEST_F(Media, CaptureStartWithARateTouchesOnlyTheSession) {
  make_virtual_display();
  bed_->hub->current_fps.store(120);
  const auto before = bed_->state();
  EXPECT_EQ(api(*bed_, verb::post, "/api/capture/start", R"({"display":0,"fps":30})"),
            Json::parse(R"({"display":0,"ok":true})"));
  EXPECT_EQ(bed_->capture.display(), std::optional<std::size_t>(0));
  const auto after = bed_->state();
  EXPECT_EQ(after.streaming, before.streaming);
  EXPECT_EQ(after.capture_display, before.capture_display);
  EXPECT_EQ(after.change_count, before.change_count);
  EXPECT_EQ(bed_->hub->current_fps.load(), 120u);
  // Running already: the running display is named, whatever was asked...
  EXPECT_EQ(api(*bed_, verb::post, "/api/capture/start", R"({"display":1,"fps":0})"),
            Json::parse(R"({"display":0,"ok":true})"));
  // ...but a display the monitor list does not have is refused, and the
  // running session goes on.
  EXPECT_EQ(api(*bed_, verb::post, "/api/capture/start", R"({"display":7,"fps":0})"),
            Json::parse(R"({"error":"no monitor at index 7","ok":false})"));
  EXPECT_EQ(bed_->capture.display(), std::optional<std::size_t>(0));
  // A wrong field type counts as no body: the virtual display's index, not 7.
  bed_->runtime.block_on(bed_->capture.stop_and_wait());
  EXPECT_EQ(api(*bed_, verb::post, "/api/capture/start", R"({"display":"7"})"),
            Json::parse(R"({"display":1,"ok":true})"));
}

TEST_F(Media, VirtualDisplayRoutes) {
  auto status = [&] { return api(*bed_, verb::get, "/api/vd/status"); };
  EXPECT_EQ(status(), Json::parse(R"({"created":false,"fps":60,"height":1080,"method":"","output":"","width":1920})"));

  auto created = api(*bed_, verb::post, "/api/vd/create");
  EXPECT_EQ(created, Json::parse(R"({"created":true,"fps":60,"height":1080,"method":"CGVirtualDisplay","ok":true,)"
                                 R"j("output":"Quillmar (displayID=101)","width":1920})j"));
  // Already there: create changes nothing and shows the display as it is.
  EXPECT_EQ(api(*bed_, verb::post, "/api/vd/create", R"({"width":2400})")["width"], 1920);
  EXPECT_EQ(api(*bed_, verb::post, "/api/vd/resize", R"({"width":2400})")["width"], 2400);
  auto displays = api(*bed_, verb::get, "/api/displays");
  EXPECT_EQ(displays, Json::parse(R"([)"
                                  R"({"height":1080,"index":0,"isIddDriver":false,"isPrimary":true,"isVirtual":false,"width":1920,"x":0,"y":0},)"
                                  R"({"height":1080,"index":1,"isIddDriver":true,"isPrimary":false,"isVirtual":true,"width":2400,"x":1920,"y":0}])"));

  // A refused resize echoes what was asked (defaults filled in) and changes nothing.
  {
    auto& v = platform::fake::vdisplay();
    std::lock_guard lk(v.mu);
    v.apply_errors = {"no such mode"};
  }
  auto refused = api(*bed_, verb::post, "/api/vd/resize", R"({"height":900,"fps":null})");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["width"], 1920);
  EXPECT_EQ(refused["height"], 900);
  EXPECT_EQ(refused["fps"], 60);
  EXPECT_FALSE(refused["error"].get<std::string>().empty());
  EXPECT_EQ(status()["width"], 2400);

  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(api(*bed_, verb::post, "/api/vd/destroy"), Json::parse(R"({"ok":true})"));
  }
  EXPECT_EQ(status(), Json::parse(R"({"created":false,"fps":60,"height":1080,"method":"","output":"","width":2400})"));
  EXPECT_EQ(api(*bed_, verb::get, "/api/displays").size(), 1u);
  // Not set up: resize creates, with the body's size (invalid JSON: all defaults).
  EXPECT_EQ(api(*bed_, verb::post, "/api/vd/resize", "{bad")["width"], 1920);
  EXPECT_EQ(status()["created"], true);
}

// What a first create asks for, by body.
TEST_F(Media, CreateTakesTheBodyOrItsDefaults) {
  struct Case {
    std::string body;
    std::string content_type;
    bool spare_output;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {R"({"width":2400})", "application/json", true,
       R"j({"created":true,"fps":60,"height":1080,"method":"CGVirtualDisplay","ok":true,"output":"Quillmar (displayID=101)","width":2400})j"},
      {R"({"width":1280,"height":800,"fps":30})", "application/json", true,
       R"j({"created":true,"fps":30,"height":800,"method":"CGVirtualDisplay","ok":true,"output":"Quillmar (displayID=101)","width":1280})j"},
      {R"({"width":"wide"})", "application/json", true,
       R"j({"created":true,"fps":60,"height":1080,"method":"CGVirtualDisplay","ok":true,"output":"Quillmar (displayID=101)","width":1920})j"},
      {R"({"width":2400})", "text/plain", true,
       R"j({"created":true,"fps":60,"height":1080,"method":"CGVirtualDisplay","ok":true,"output":"Quillmar (displayID=101)","width":1920})j"},
      // No spare output: the primary monitor is mirrored at its own size.
      {R"({"width":2400})", "application/json", false,
       R"({"created":true,"fps":60,"height":1080,"method":"mirror","ok":true,"output":"FAKE0","width":1920})"},
  };
  for (const auto& c : cases) {
    platform::fake::reset_vdisplay();
    {
      auto& v = platform::fake::vdisplay();
      std::lock_guard lk(v.mu);
      v.supported = c.spare_output;
    }
    bed_ = std::make_unique<Bed>();
    EXPECT_EQ(api(*bed_, verb::post, "/api/vd/create", c.body, c.content_type), Json::parse(c.reply)) << c.body;
  }
}

TEST_F(Media, DisplaysEmptyWhenTheListCannotBeRead) {
  {
    auto& s = platform::fake::state();
    std::lock_guard lk(s.mu);
    s.monitors_error = "RandR is gone";
  }
  EXPECT_EQ(api(*bed_, verb::get, "/api/displays"), Json::array());
}

TEST_F(Media, RotationNeedsAPhoneSize) {
  make_virtual_display();
  EXPECT_EQ(api(*bed_, verb::post, "/api/vd/rotate"),
            Json::parse(R"({"error":"モバイルが接続されていません","ok":false})"));
  EXPECT_FALSE(bed_->state().rotated);
}

TEST_F(Media, RotationSwapsTheVirtualDisplay) {
  make_virtual_display();
  bed_->with_state([](hub::HubState& s) {
    s.mobile_w = 1080;
    s.mobile_h = 2400;
  });
  auto [tx, rx] = rt::unbounded<hub::WsMessage>();
  bed_->with_state([tx = tx](hub::HubState& s) { s.clients.insert_or_assign("aaaaaaaa", tx); });
  const auto count0 = bed_->state().change_count;

  EXPECT_EQ(api(*bed_, verb::post, "/api/vd/rotate"),
            Json::parse(R"({"height":2400,"ok":true,"rotated":true,"width":1080})"));
  auto st = bed_->state();
  EXPECT_TRUE(st.rotated);
  EXPECT_TRUE(st.auto_follow);
  EXPECT_FALSE(st.streaming);  // the rotation does not start a stream by itself
  EXPECT_EQ(st.vd_w, 1080);
  EXPECT_EQ(st.vd_h, 2400);
  EXPECT_EQ(st.capture_display, std::optional<std::size_t>(1));
  EXPECT_EQ(st.change_count, count0 + 1);
  EXPECT_EQ(bed_->capture.display(), std::optional<std::size_t>(1));
  auto m = rx.try_recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m->text, R"({"rotated":true,"type":"stream-ready","url":"/stream","webrtc":false})");

  EXPECT_EQ(api(*bed_, verb::post, "/api/vd/rotate"),
            Json::parse(R"({"height":1080,"ok":true,"rotated":false,"width":2400})"));

  // A display that refuses the new size (and the 60 Hz retry): the flag is restored.
  {
    auto& v = platform::fake::vdisplay();
    std::lock_guard lk(v.mu);
    v.apply_errors = {"refused"};
  }
  auto refused = api(*bed_, verb::post, "/api/vd/rotate");
  EXPECT_EQ(refused, Json::parse(R"({"error":"applySettings(1080x2400@60) に失敗しました","ok":false})"));
  EXPECT_FALSE(bed_->state().rotated);
  EXPECT_FALSE(bed_->capture.is_running());
}

}  // namespace
