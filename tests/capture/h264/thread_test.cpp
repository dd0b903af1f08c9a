#include "capture/h264/h264.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "capture/h264/pacing.h"
#include "h264_support.h"
#include "rt/runtime.h"

namespace capture::h264 {
namespace {

using namespace std::chrono_literals;
using testing::Decoder;
using testing::moving_picture;
using testing::nal_types;
using testing::starts_with_start_code;

// Receives samples from the sample channel as a phone's streaming would.
class Watcher {
 public:
  explicit Watcher(const SharedRef& shared) : rx_(shared->h264_tx.subscribe()) {}

  // The next sample published after the one last returned; null on time-out.
  SampleRef next(std::chrono::steady_clock::duration timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= 0s) {
        return nullptr;
      }
      auto changed = rt_.block_on(rt::with_timeout(left, rx_.wait_changed()));
      if (!changed || !*changed) {
        return nullptr;
      }
      SampleRef s = rx_.borrow_and_mark();
      if (s && s->seq > last_seq_) {
        last_seq_ = s->seq;
        return s;
      }
    }
  }

 private:
  rt::Runtime rt_{1};
  rt::WatchReceiver<SampleRef> rx_;
  std::uint64_t last_seq_ = 0;
};

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// These run at 1 fps: samples then come a second apart, so a watcher on the
// latest-value channel sees every one of them even on a busy machine.
TEST(EncoderThread, SamplesCarrySessionSequenceAndStartCodes_RequestedKeyframeIsNext) {
  auto shared = std::make_shared<Shared>();
  shared->generation = 42;
  shared->sample_seq = 100;  // carried over from an earlier session
  Watcher watch(shared);
  auto enc = Encoder::spawn(shared, 1);
  ASSERT_TRUE(enc.has_thread());
  ASSERT_TRUE(enc.send(moving_picture(64, 48, 0)));

  auto s1 = watch.next();
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->seq, 101u);
  EXPECT_EQ(s1->generation, 42u);
  EXPECT_TRUE(s1->keyframe);
  ASSERT_TRUE(starts_with_start_code(*s1->data));
  auto types = nal_types(*s1->data);
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], 7);
  EXPECT_EQ(types[1], 8);

  // The next picture goes out one interval later.
  ASSERT_TRUE(enc.send(moving_picture(64, 48, 1)));
  auto s2 = watch.next();
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->seq, 102u);
  EXPECT_FALSE(s2->keyframe);
  EXPECT_TRUE(starts_with_start_code(*s2->data));
  EXPECT_GT(s2->duration, 500ms);
  EXPECT_LT(s2->duration, 2s);

  shared->keyframe_requested = true;
  ASSERT_TRUE(enc.send(moving_picture(64, 48, 2)));
  auto s3 = watch.next();
  ASSERT_TRUE(s3);
  EXPECT_EQ(s3->seq, 103u);
  EXPECT_TRUE(s3->keyframe);
  EXPECT_FALSE(shared->keyframe_requested.load());

  // Every sample decodes in order.
  Decoder dec;
  for (const auto& s : {s1, s2, s3}) {
    auto pics = dec.decode(*s->data);
    ASSERT_TRUE(pics.ok()) << pics.error().chain();
    EXPECT_EQ(pics->size(), 1u);
  }
}

TEST(EncoderThread, SizeChangeMakesANewSessionWhoseFirstSampleIsAKeyframe) {
  auto shared = std::make_shared<Shared>();
  Watcher watch(shared);
  auto enc = Encoder::spawn(shared, 1);
  ASSERT_TRUE(enc.send(moving_picture(65, 49, 0)));  // odd: a 64 x 48 session
  auto first = watch.next();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->keyframe);
  {
    Decoder dec;
    auto pics = dec.decode(*first->data);
    ASSERT_TRUE(pics.ok() && pics->size() == 1);
    EXPECT_EQ((*pics)[0].width, 64);
    EXPECT_EQ((*pics)[0].height, 48);
  }

  ASSERT_TRUE(enc.send(moving_picture(33, 17, 1)));
  auto key = watch.next();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->seq, first->seq + 1);
  EXPECT_TRUE(key->keyframe);
  Decoder dec;
  auto pics = dec.decode(*key->data);
  ASSERT_TRUE(pics.ok()) << pics.error().chain();
  ASSERT_EQ(pics->size(), 1u);
  EXPECT_EQ((*pics)[0].width, 32);
  EXPECT_EQ((*pics)[0].height, 16);
}

TEST(EncoderThread, NobodyWatchingEncodesNothingAndTheFirstWatchedSampleIsAKeyframe) {
  auto shared = std::make_shared<Shared>();
  shared->keyframe_requested = false;
  auto enc = Encoder::spawn(shared, 1);
  ASSERT_TRUE(enc.send(moving_picture(64, 48, 0)));
  // The thread notices that nobody watches and asks for a fresh start.
  ASSERT_TRUE(wait_until([&] { return shared->keyframe_requested.load(); }, 5000ms));
  EXPECT_EQ(shared->sample_seq.load(), 0u);
  EXPECT_EQ(shared->h264_tx.borrow(), nullptr);

  Watcher watch(shared);
  ASSERT_TRUE(enc.send(moving_picture(64, 48, 1)));
  auto s = watch.next();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->seq, 1u);
  EXPECT_TRUE(s->keyframe);
}

TEST(EncoderThread, DroppingTheHandleEndsTheThreadWithoutPublishing) {
  auto shared = std::make_shared<Shared>();
  Watcher watch(shared);
  {
    auto enc = Encoder::spawn(shared, 30);
    ASSERT_TRUE(enc.send(moving_picture(64, 48, 0)));
    ASSERT_TRUE(watch.next());
  }  // joins the thread
  const auto seq = shared->sample_seq.load();
  const auto version = shared->h264_tx.version();
  EXPECT_EQ(shared.use_count(), 1);  // the thread let go of the shared part
  EXPECT_EQ(shared->sample_seq.load(), seq);
  EXPECT_EQ(shared->h264_tx.version(), version);
}

// An encoder stuck in one picture while the grab loop goes on sending: the
// pictures do not pile up (with a queue, 200 MiB would wait here).
TEST(EncoderThread, AStalledEncoderHoldsAFewPicturesWhateverArrives) {
  auto shared = std::make_shared<Shared>();
  Watcher watch(shared);  // watched: the pacer encodes
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  auto enc = Encoder::spawn(shared, 60, [&](EncodeState&, const EncInput&, Shared&) -> rt::Result<Encoded> {
    ++calls;
    released.wait();
    return Encoded{};
  });
  std::vector<std::weak_ptr<const rt::Buffer>> sent;
  auto send_some = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto px = std::make_shared<const rt::Buffer>(std::vector<std::uint8_t>(std::size_t{1} << 20, std::uint8_t(i)));
      sent.push_back(px);
      ASSERT_TRUE(enc.send(EncInput{px, 512, 512, false}));
    }
  };
  auto alive = [&] { return std::count_if(sent.begin(), sent.end(), [](const auto& w) { return !w.expired(); }); };
  send_some(1);
  ASSERT_TRUE(wait_until([&] { return calls.load() == 1; }, 5000ms));  // the encoder is stuck in it
  send_some(100);
  const auto after_100 = alive();
  send_some(100);
  EXPECT_LE(after_100, 3);  // the one being encoded, the pacer's pending one, the slot's newest
  EXPECT_LE(alive(), 3);
  EXPECT_FALSE(sent.back().expired());  // the newest waits
  EXPECT_EQ(calls.load(), 1);
  release.set_value();
}

// Pictures that pile up behind a stalled encoder are dropped, but what
// changed in them is not: the one encoded next carries all of it.
TEST(EncoderThread, PicturesDroppedBehindAStalledEncoderLeaveTheirChangesToTheNext) {
  auto shared = std::make_shared<Shared>();
  Watcher watch(shared);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::mutex mu;
  std::vector<Changes> encoded;
  auto enc = Encoder::spawn(shared, 60, [&](EncodeState&, const EncInput& in, Shared&) -> rt::Result<Encoded> {
    {
      std::lock_guard lk(mu);
      encoded.push_back(in.changed);
    }
    released.wait();
    return Encoded{};
  });
  auto send = [&](std::uint32_t x) {
    EncInput in = moving_picture(16, 16, x);
    in.changed = std::vector<Rect>{{x, 0, 1, 1}};
    ASSERT_TRUE(enc.send(std::move(in)));
  };
  send(0);
  ASSERT_TRUE(wait_until([&] { std::lock_guard lk(mu); return encoded.size() == 1; }, 5000ms));
  for (std::uint32_t x = 1; x <= 5; ++x) {
    send(x);
  }
  release.set_value();
  ASSERT_TRUE(wait_until([&] { std::lock_guard lk(mu); return encoded.size() == 2; }, 5000ms));
  std::lock_guard lk(mu);
  ASSERT_TRUE(encoded[1]);
  std::vector<std::uint32_t> xs;
  for (const auto& r : *encoded[1]) {
    xs.push_back(r.x);
  }
  std::sort(xs.begin(), xs.end());
  EXPECT_EQ(xs, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
}

// A lasting failure is tried again after growing waits, not at every picture.
TEST(EncoderThread, AFailingEncoderIsRetriedWithGrowingWaitsThenRecovers) {
  auto shared = std::make_shared<Shared>();
  Watcher watch(shared);
  std::atomic<int> calls{0};
  std::atomic<bool> broken{true};
  // Whether the first picture encoded after the recovery began with an IDR;
  // read here, since the sample channel keeps only the newest sample.
  std::atomic<int> first_after_recovery{-1};
  auto enc = Encoder::spawn(shared, 60, [&](EncodeState& st, const EncInput& in, Shared& sh) -> rt::Result<Encoded> {
    ++calls;
    if (broken.load()) {
      return rt::Error("no encoder");
    }
    auto out = encode_one(st, in, sh);
    if (out && !out->data.empty() && first_after_recovery.load() < 0) {
      const auto types = nal_types(out->data);
      first_after_recovery = std::find(types.begin(), types.end(), 5) != types.end() ? 1 : 0;
    }
    return out;
  });
  const auto start = std::chrono::steady_clock::now();
  for (int n = 0; std::chrono::steady_clock::now() - start < 1200ms; ++n) {
    ASSERT_TRUE(enc.send(moving_picture(64, 48, static_cast<std::uint32_t>(n))));
    std::this_thread::sleep_for(16ms);  // the grab loop's pace
  }
  // Tries at 0, 250 and 750 ms (and at 1750 ms next): about 75 pictures came.
  EXPECT_GE(calls.load(), 2);
  EXPECT_LE(calls.load(), 4);
  broken = false;
  SampleRef s;
  for (int n = 0; !s && n < 400; ++n) {
    ASSERT_TRUE(enc.send(moving_picture(64, 48, static_cast<std::uint32_t>(n))));
    s = watch.next(20ms);
  }
  ASSERT_TRUE(s) << "no sample after the encoder works again";
  EXPECT_EQ(first_after_recovery.load(), 1) << "the first picture after the recovery is not a keyframe";
}

TEST(Available, SoftwareEncoderIsThere) {
  EXPECT_TRUE(available());
  EXPECT_TRUE(available());
}

}  // namespace
}  // namespace capture::h264
