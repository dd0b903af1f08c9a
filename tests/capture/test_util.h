#pragma once
// Decoding and picture helpers shared by the capture tests.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <turbojpeg.h>

namespace capture_test {

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes a pixel
  bool clean = false;             // decoded without error or warning
};

inline Decoded decode(std::span<const std::uint8_t> jpeg) {
  Decoded d;
  std::unique_ptr<void, int (*)(tjhandle)> h(tjInitDecompress(), tjDestroy);
  int sub = 0;
  int space = 0;
  if (tjDecompressHeader3(h.get(), jpeg.data(), jpeg.size(), &d.width, &d.height, &sub, &space) != 0) {
    return d;
  }
  d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  int rc = tjDecompress2(h.get(), jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0);
  d.clean = rc == 0;  // warnings (a bad restart marker, say) also give -1
  return d;
}

// The colour at (x, y) of a decoded picture.
inline std::array<int, 3> at(const Decoded& d, int x, int y) {
  const std::uint8_t* p = d.rgb.data() + (static_cast<std::size_t>(y) * d.width + x) * 3;
  return {p[0], p[1], p[2]};
}

inline bool near(std::array<int, 3> a, std::array<int, 3> b, int tolerance = 6) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(a[i] - b[i]) > tolerance) {
      return false;
    }
  }
  return true;
}

// A busy RGBA picture: gradients, hard edges and noise, so every MCU and the
// DC prediction across stripes matter.
inline std::vector<std::uint8_t> busy_picture(std::uint32_t w, std::uint32_t h, std::uint32_t seed = 1) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  std::uint32_t s = seed * 2654435761u + 1;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      s = s * 1664525u + 1013904223u;
      std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      bool stripe = ((x / 37) + (y / 23)) % 3 == 0;
      p[0] = static_cast<std::uint8_t>(stripe ? 250 : (x * 255) / (w == 0 ? 1 : w));
      p[1] = static_cast<std::uint8_t>((y * 255) / (h == 0 ? 1 : h) ^ ((s >> 24) & 0x1f));
      p[2] = static_cast<std::uint8_t>(stripe ? 10 : (s >> 16) & 0xff);
      p[3] = 255;
    }
  }
  return px;
}

}  // namespace capture_test

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/strand.hpp>

#include "capture/capture.h"
#include "rt/logging.h"
#include "rt/runtime.h"
#include "support/log_capture.h"

namespace capture_test {

// Runs `task` on a strand of the runtime, so its `||` waits never race
// across worker threads.
template <class T>
asio::awaitable<T> on_strand(rt::Runtime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(asio::make_strand(rt.executor()), std::move(task), asio::use_awaitable);
}

using LogCapture = testsupport::LogCapture;

// The next picture on `rx` that `accept` takes (any picture when `accept` is
// empty), or nullptr when none came within `timeout`.
inline rt::Task<capture::Jpeg> next_picture_task(rt::WatchReceiver<capture::Jpeg>& rx,
                                                 std::function<bool(const Decoded&)> accept,
                                                 std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
      co_return nullptr;
    }
    auto changed = co_await rt::with_timeout(left, rx.changed());
    if (!changed || !*changed) {
      co_return nullptr;
    }
    capture::Jpeg j = rx.borrow();
    if (j && !j->empty() && (!accept || accept(decode(*j)))) {
      co_return j;
    }
  }
}

// The picture an MJPEG viewer takes next, or nullptr when none came within 5 s.
inline capture::Jpeg next_viewed(rt::Runtime& rt, capture::Viewer& viewer) {
  auto there = rt.block_on(on_strand(rt, rt::with_timeout(std::chrono::seconds(5), viewer.wait_picture())));
  return there && *there ? viewer.take() : nullptr;
}

// Polls `done` until it holds or the time runs out; true when it held.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace capture_test
