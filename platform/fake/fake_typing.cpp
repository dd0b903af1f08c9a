/*
 * Records typed texts, media keys and key releases under one lock. One switch makes texts and
 * media keys fail unrecorded, while releases are counted regardless.
 */
#include "platform/fake/fake_typing.h"

namespace platform {

namespace fake {

TypingState& typing() {
  static TypingState s;
  return s;
}

void reset_typing() {
  auto& s = typing();
  std::lock_guard lk(s.mu);
  s.fail = false;
  s.texts.clear();
  s.media.clear();
  s.releases = 0;
}

}  // namespace fake

// The callback is never called, so a text is recorded whole or not at all.
rt::Result<void> post_text(std::u32string_view text, const std::function<bool()>&) {
  auto& s = fake::typing();
  std::lock_guard lk(s.mu);
  if (s.fail) {
    return rt::Error("scripted failure");
  }
  s.texts.emplace_back(text);
  return {};
}

rt::Result<void> post_media_key(MediaKey key) {
  auto& s = fake::typing();
  std::lock_guard lk(s.mu);
  if (s.fail) {
    return rt::Error("scripted failure");
  }
  s.media.push_back(key);
  return {};
}

// Returns at once whatever time is given.
void release_typing_keys(std::chrono::milliseconds) {
  auto& s = fake::typing();
  std::lock_guard lk(s.mu);
  ++s.releases;
}

}  // namespace platform
