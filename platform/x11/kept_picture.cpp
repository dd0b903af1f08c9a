#include "platform/x11/kept_picture.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace platform::x11 {

namespace {

// More rectangles than this are read as their bounding box.
constexpr std::size_t MOST_READS = 16;
// A buffer lagging in more places than this is brought up to date whole.
constexpr std::size_t MOST_BEHIND = 64;
// Buffers kept at most: the grab's own, and one for each taker that may hold one
// (the JPEG encoder, the H.264 encoder's waiting and encoding pictures).
constexpr std::size_t MOST_BUFFERS = 4;
// A buffer nobody held for this long is let go: a stream's start (the
// encoder opening while pictures arrive) can need more than it keeps needing,
// and each is a whole picture.
constexpr std::chrono::seconds SPARE_FOR{2};

std::uint64_t area(const PictureRect& r) { return std::uint64_t{r.width} * r.height; }

PictureRect bounding_box(const std::vector<PictureRect>& rects) {
  std::uint32_t x1 = UINT32_MAX, y1 = UINT32_MAX, x2 = 0, y2 = 0;
  for (const auto& r : rects) {
    x1 = std::min(x1, r.x);
    y1 = std::min(y1, r.y);
    x2 = std::max(x2, r.x + r.width);
    y2 = std::max(y2, r.y + r.height);
  }
  return {x1, y1, x2 - x1, y2 - y1};
}

void copy_rect(const rt::Buffer& from, rt::Buffer& to, std::uint32_t width, const PictureRect& r) {
  const std::size_t stride = std::size_t{width} * 4;
  for (std::uint32_t row = r.y; row < r.y + r.height; ++row) {
    const std::size_t at = row * stride + std::size_t{r.x} * 4;
    std::memcpy(to.data() + at, from.data() + at, std::size_t{r.width} * 4);
  }
}

}  // namespace

std::optional<std::vector<PictureRect>> reads_for(std::vector<PictureRect> changed, std::uint32_t width,
                                                  std::uint32_t height) {
  if (changed.size() > MOST_READS) {
    changed = {bounding_box(changed)};
  }
  std::uint64_t total = 0;
  for (const auto& r : changed) {
    total += area(r);
  }
  if (2 * total > std::uint64_t{width} * height) {
    return std::nullopt;
  }
  return changed;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> row_bands(std::vector<PictureRect> rects, std::uint32_t height) {
  std::sort(rects.begin(), rects.end(), [](const PictureRect& a, const PictureRect& b) { return a.y < b.y; });
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bands;
  for (const PictureRect& r : rects) {
    const std::uint32_t top = std::min(r.y, height);
    const auto bottom = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{r.y} + r.height, height));
    if (r.width == 0 || top >= bottom) {
      continue;
    }
    if (!bands.empty() && top <= bands.back().second) {
      bands.back().second = std::max(bands.back().second, bottom);
    } else {
      bands.emplace_back(top, bottom);
    }
  }
  return bands;
}

rt::Result<PictureMemory> heap_memory(std::uint32_t width, std::uint32_t height) {
  PictureMemory m;
  m.pixels = std::make_shared<rt::Buffer>(std::vector<std::uint8_t>(std::size_t{width} * height * 4));
  return m;
}

rt::Result<KeptPicture::Target> KeptPicture::next(std::uint32_t width, std::uint32_t height,
                                                  const std::optional<std::vector<PictureRect>>& changed,
                                                  std::chrono::steady_clock::time_point now) {
  if (width != width_ || height != height_) {
    reset();
    width_ = width;
    height_ = height;
  }
  // Nobody else holds it. The fence orders our writes after the holders'
  // reads, which their release of the count ends.
  auto free = [](const Buffer& b) {
    if (b.memory.pixels.use_count() != 1) {
      return false;
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
  };
  std::optional<std::size_t> target;
  if (current_ && free(buffers_[*current_])) {
    target = current_;
  } else {
    for (std::size_t i = 0; i < buffers_.size(); ++i) {
      if (free(buffers_[i])) {
        target = i;
        break;
      }
    }
  }
  if (!target) {
    auto made = make_(width, height);
    if (!made) {
      return std::move(made).error();
    }
    if (buffers_.size() < MOST_BUFFERS) {
      buffers_.emplace_back();
      target = buffers_.size() - 1;
    } else {
      // Every buffer is taken: one is let go to its holders and replaced.
      target = current_ == 0 ? 1 : 0;
      buffers_[*target] = Buffer{};
    }
    buffers_[*target].memory = std::move(*made);
  }
  Buffer& t = buffers_[*target];
  bool whole = !current_ || !changed;
  if (!whole && target != current_) {
    const Buffer& c = buffers_[*current_];
    if (t.behind_everywhere) {
      std::memcpy(t.memory.pixels->data(), c.memory.pixels->data(), t.memory.pixels->size());
    } else {
      for (const auto& r : t.behind) {
        copy_rect(*c.memory.pixels, *t.memory.pixels, width, r);
      }
    }
  }
  t.behind.clear();
  t.behind_everywhere = false;
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    if (i == *target) {
      continue;
    }
    Buffer& b = buffers_[i];
    if (whole || b.behind.size() + changed->size() > MOST_BEHIND) {
      b.behind_everywhere = true;
      b.behind.clear();
    } else if (!b.behind_everywhere) {
      b.behind.insert(b.behind.end(), changed->begin(), changed->end());
    }
  }
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    Buffer& b = buffers_[i];
    if (i == *target || b.memory.pixels.use_count() != 1) {
      b.free_since.reset();
    } else if (!b.free_since) {
      b.free_since = now;
    }
  }
  const Target out{t.memory.pixels.get(), t.memory.segment.get(), whole};
  std::size_t kept = 0;
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    if (buffers_[i].free_since && now - *buffers_[i].free_since >= SPARE_FOR) {
      continue;
    }
    if (i == *target) {
      current_ = kept;
    }
    if (kept != i) {
      buffers_[kept] = std::move(buffers_[i]);
    }
    ++kept;
  }
  if (kept < buffers_.size()) {
    buffers_.resize(kept);
    // Freed in the middle of an allocator arena, a picture stays resident
    // unless the allocator is asked to give such memory back.
    ::malloc_trim(0);
  }
  return out;
}

std::shared_ptr<const rt::Buffer> KeptPicture::current() const {
  if (!current_) {
    return nullptr;
  }
  return buffers_[*current_].memory.pixels;
}

void KeptPicture::reset() {
  buffers_.clear();
  current_.reset();
  width_ = 0;
  height_ = 0;
}

}  // namespace platform::x11
