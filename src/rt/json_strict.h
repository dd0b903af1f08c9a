#pragma once
// A JSON reader that reports what nlohmann's DOM parser hides: object members
// given twice (the last one is kept, as in the value) and nesting deeper than a
// limit. Record readers (settings, request bodies) decide which of these refuse
// the input.

#include <string>
#include <string_view>
#include <vector>

#include "rt/error.h"
#include "rt/json.h"

namespace rt {

struct Duplicate {
  Json::json_pointer object;  // where the object with the repeated key is
  std::string key;
};

struct StrictJson {
  Json value;
  std::vector<Duplicate> duplicates;
};

struct StrictOptions {
  std::size_t max_depth = 0;  // 0: no limit; else arrays/objects nested deeper fail
};

// Fails on malformed JSON, trailing text and nesting over the limit; the error
// message says which ("depth limit exceeded" for the last).
Result<StrictJson> parse_strict(std::string_view text, StrictOptions opts = {});

}  // namespace rt
