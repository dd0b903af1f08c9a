#pragma once
// Scripted typing: records the texts and media keys the code under test
// sends, and fails them when the test says so.

#include <mutex>
#include <string>
#include <vector>

#include "platform/typing.h"

namespace platform::fake {

struct TypingState {
  std::mutex mu;
  bool fail = false;  // post_text and post_media_key fail
  std::vector<std::u32string> texts;
  std::vector<MediaKey> media;
  int releases = 0;  // calls of release_typing_keys()
};

TypingState& typing();
void reset_typing();

}  // namespace platform::fake
