#pragma once
// Typing text and pressing media keys. A character the keyboard layout has
// goes through its own key and level; any other is bound for a while to a
// spare keycode of its own (X11 clients read the keymap only when they handle
// the event, so a binding changed or undone before then would type nothing or
// the wrong character).

#include <chrono>
#include <functional>
#include <string_view>

#include "rt/error.h"

namespace platform {

// Types `text`: line feed is Return, tab is Tab, carriage return is skipped.
// `stop` is asked before each character; when it answers true typing ends
// there, with no key left down.
rt::Result<void> post_text(std::u32string_view text, const std::function<bool()>& stop);

enum class MediaKey { PlayPause, Next, Previous, Mute, VolumeUp, VolumeDown };

// One press and release of a media key.
rt::Result<void> post_media_key(MediaKey key);

// A spare keycode stays bound this long after its last event, then is given
// back or bound to another character. A client reads the keymap when it
// handles the event, and one that is busy drawing a long text runs hundreds
// of milliseconds behind.
inline constexpr auto SPARE_HOLD = std::chrono::milliseconds(1000);

// Gives back every spare keycode typing bound, waiting first until each has
// been held for SPARE_HOLD since its last event, but no longer than
// `wait_at_most`. For the end of the program.
void release_typing_keys(std::chrono::milliseconds wait_at_most);

}  // namespace platform
