#pragma once
// The window's one user event and the reading of the page's posted messages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ui {

struct UiEvent {
  // The page asks for a new inner size, in logical points.
  struct Resize {
    double width = 0;
    double height = 0;
    bool operator==(const Resize&) const = default;
  };
  std::variant<Resize> value;
};

// "http://localhost:{port}/": the desktop page of the application's own server.
std::string window_url(std::uint16_t port);

// The event a message posted by the page at `address` asks for: only
// {"type": "resize", "width": number, "height": number} from an address that
// begins with `window_url`. Anything else is nothing.
std::optional<UiEvent> read_message(std::string_view address, std::string_view window_url, std::string_view body);

}  // namespace ui
