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
  // 0: no limit; else the memory the value (and the list of repeated keys)
  // may take, in bytes: a text of small values costs far more than its own
  // length (`[{},{},…]` about 27 times), so the length alone bounds nothing.
  std::size_t max_bytes = 0;
};

// Why a text was refused: the reader's own description (without position)
// and how many bytes it had read.
struct StrictFailure {
  std::string description;
  std::size_t offset = 0;
  bool depth_exceeded = false;
  bool too_large = false;  // the value would have taken more than max_bytes
};

// parse_strict with the failure's parts kept apart.
std::variant<StrictJson, StrictFailure> parse_strict_detailed(std::string_view text, StrictOptions opts = {});

// " at line L column C" for a byte offset into the text, as record readers
// end their messages.
std::string text_position(std::string_view text, std::size_t offset);
// "integer `5`", "string \"x\"", "map", ... as record readers name a value
// they did not expect.
std::string describe_value(const Json& v);

// How deep a text from outside (a request body, a page's or a phone's
// message, an extension's line either way, a settings archive, a service's
// reply) may nest: deeper input is refused before it costs memory.
inline constexpr std::size_t PEER_DEPTH = 128;
// What a page's or a phone's message may take beyond its own length: their
// messages are small, and large ones carry text (an extension's payload);
// structured data for an extension goes through its forwarded calls.
inline constexpr std::size_t MESSAGE_BUILD = 16u << 20;

// A message from a peer: its value, or a discarded value when it is not JSON,
// has trailing text, nests deeper than PEER_DEPTH or would take more than
// its length and MESSAGE_BUILD. A repeated key keeps its last value.
Json parse_peer_message(std::string_view text);

// Whether a text is one JSON value nested at most `max_depth` deep, read
// without building it: for a text that is only handed on.
bool is_json(std::string_view text, std::size_t max_depth);

// Fails on malformed JSON, trailing text and nesting over the limit; the error
// message says which ("depth limit exceeded" for the last).
Result<StrictJson> parse_strict(std::string_view text, StrictOptions opts = {});

}  // namespace rt
