#include "capture/h264/pacing.h"

#include <algorithm>

#include <fmt/format.h>

namespace capture::h264 {

std::chrono::nanoseconds Pacer::wait_limit(TimePoint now) const {
  if (!pending_) {
    return IDLE_WAIT;
  }
  return std::max<std::chrono::nanoseconds>(deadline_ - EARLY - now, std::chrono::nanoseconds::zero());
}

Pacer::Turn Pacer::turn(TimePoint now, std::optional<EncInput> newest, bool watched) {
  Turn out;
  if (newest) {
    if (pending_) {
      absorb(*newest, *pending_);
    }
    pending_ = std::move(newest);
  }
  if (!watched) {
    pending_.reset();
    out.request_keyframe = true;
    return out;
  }
  if (!pending_ || now + EARLY < deadline_) {
    return out;
  }
  out.encode = std::move(pending_);
  pending_.reset();
  // The next deadline counts from this encode, not from a fixed grid: a grid
  // at the frame rate beats against the grab loop's pictures, so a fresh
  // picture would wait up to a whole interval for its slot. From the encode,
  // every picture arriving at least an interval (less the early margin) after
  // the last one goes out at once, and two samples never follow each other
  // closer than that, even after an encode that ran late.
  deadline_ = now + interval_;
  return out;
}

std::chrono::nanoseconds sample_duration(TimePoint now, TimePoint last) {
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last);
  return std::max<std::chrono::nanoseconds>(d, std::chrono::milliseconds(1));
}

bool contains_idr(const std::vector<std::uint8_t>& data) {
  std::size_t i = 0;
  while (i + 3 < data.size()) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if ((data[i + 3] & 0x1f) == 5) {
        return true;
      }
      i += 3;
    } else {
      ++i;
    }
  }
  return false;
}

void Metrics::add(double encode_ms, std::uint64_t bytes) {
  ++frames_;
  encode_ms_ += encode_ms;
  bytes_ += bytes;
}

std::optional<std::string> Metrics::tick(TimePoint now, std::string_view encoder_name) {
  const double secs = std::chrono::duration<double>(now - window_start_).count();
  if (secs < 5.0) {
    return std::nullopt;
  }
  std::optional<std::string> line;
  if (frames_ > 0) {
    line = fmt::format("capture[h264]: {:.1f}fps avg_encode={:.1f}ms {:.1f}Mbps ({})", frames_ / secs,
                       encode_ms_ / frames_, static_cast<double>(bytes_) * 8 / secs / 1e6, encoder_name);
  }
  window_start_ = now;
  frames_ = 0;
  encode_ms_ = 0;
  bytes_ = 0;
  return line;
}

}  // namespace capture::h264
