#pragma once
// The H.264 encoder thread of a capture session: it takes pictures from the
// grab thread, paces them to the frame rate, encodes them and publishes each
// access unit on `Shared::h264_tx`.
//
//   auto enc = capture::h264::Encoder::spawn(shared, fps);  // once, on first need
//   enc.send({pixels, width, height, false});               // never blocks
//   // dropping `enc` ends the thread and waits for it
//
// Pictures wait in a latest-value slot: an encoder that falls behind or
// stalls holds one picture waiting, never a queue of them.

#include <cstdint>
#include <memory>
#include <thread>

#include "capture/h264/encode_thread.h"
#include "capture/common/latest_slot.h"
#include "capture/common/shared.h"

namespace capture::h264 {

// Whether this machine can encode H.264 at all (a probe encoder, made once per
// process; concurrent first callers wait for the one probe).
bool available();

// The grab thread's handle on its encoder thread.
class Encoder {
 public:
  // Starts the thread "quillmar-capture-h264". When the system cannot start it,
  // the failure is logged and every later `send` fails.
  static Encoder spawn(SharedRef shared, std::uint32_t fps);
  // The same with its own encoding step (tests: an encoder that fails or blocks).
  static Encoder spawn(SharedRef shared, std::uint32_t fps, EncodeStep step);

  Encoder(Encoder&& other) noexcept = default;
  Encoder& operator=(Encoder&& other) noexcept;
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;
  // Disconnects the channel, which ends the thread, then waits for it.
  ~Encoder();

  // Hands a picture over without blocking; false when the thread is gone.
  bool send(EncInput input) const;
  // Whether the thread was started.
  bool has_thread() const { return thread_.joinable(); }

 private:
  Encoder() = default;
  void finish();

  std::shared_ptr<LatestSlot<EncInput>> slot_;
  std::thread thread_;
};

}  // namespace capture::h264
