/*
 * Checks text posted by a web page and turns it into a typed resize event. Sender, JSON shape and
 * field types are checked in that order, and the first mismatch gives nothing.
 */
#include "ui/message.h"

#include <nlohmann/json.hpp>

namespace ui {

std::string window_url(std::uint16_t port) { return "http://localhost:" + std::to_string(port) + "/"; }

std::optional<UiEvent> read_message(std::string_view address, std::string_view window_url, std::string_view body) {
  // The slash that window_url(port) ends with keeps port 80 from matching an address on port 8080.
  if (!address.starts_with(window_url)) {
    return std::nullopt;
  }
  auto v = nlohmann::json::parse(body, nullptr, false);
  if (!v.is_object()) {
    return std::nullopt;  // also a parse failure (discarded)
  }
  auto type = v.find("type");
  auto width = v.find("width");
  auto height = v.find("height");
  if (type == v.end() || !type->is_string() || type->get_ref<const std::string&>() != "resize") {
    return std::nullopt;
  }
  if (width == v.end() || height == v.end() || !width->is_number() || !height->is_number()) {
    return std::nullopt;
  }
  return UiEvent{UiEvent::Resize{width->get<double>(), height->get<double>()}};
}

}  // namespace ui
