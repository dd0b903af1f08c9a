#pragma once
// A JSON reader that reports what nlohmann's DOM parser hides: object members
// given twice (the last one is kept, as in the value) and nesting deeper than a
// limit. Record readers (settings, request bodies) decide which of these refuse
// the input.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rt/error.h"
#include "rt/json.h"

namespace rt {

struct Duplicate {
  Json::json_pointer object;  // where the object with the repeated key is
  std::string key;
  std::size_t offset = 0;  // bytes read when the repeated key had been read
};

struct StrictJson {
  Json value;
  std::vector<Duplicate> duplicates;
  std::size_t end = 0;  // bytes read when the value was complete
};

struct StrictOptions {
  std::size_t max_depth = 0;  // 0: no limit; else arrays/objects nested deeper fail
  bool allow_trailing = false;  // stop after the first complete value, unread rest allowed
};

// Why a text was refused: the reader's own description (without position)
// and how many bytes it had read.
struct StrictFailure {
  std::string description;
  std::size_t offset = 0;
  bool depth_exceeded = false;
};

// parse_strict with the failure's parts kept apart.
std::variant<StrictJson, StrictFailure> parse_strict_detailed(std::string_view text, StrictOptions opts = {});

// " at line L column C" for a byte offset into the text, as record readers
// end their messages.
std::string text_position(std::string_view text, std::size_t offset);
// "integer `5`", "string \"x\"", "map", ... as record readers name a value
// they did not expect.
std::string describe_value(const Json& v);

// How deep a text from a peer (a request body, a page's or a phone's message)
// may nest: deeper input is refused before it costs memory.
inline constexpr std::size_t PEER_DEPTH = 128;

// A message from a peer: its value, or a discarded value when it is not JSON,
// has trailing text or nests deeper than PEER_DEPTH. A repeated key keeps its
// last value.
Json parse_peer_message(std::string_view text);

// Fails on malformed JSON, trailing text and nesting over the limit; the error
// message says which ("depth limit exceeded" for the last).
Result<StrictJson> parse_strict(std::string_view text, StrictOptions opts = {});

}  // namespace rt
