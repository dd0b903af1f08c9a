#pragma once
// Small text helpers of the panel.

#include <string>
#include <string_view>

#include "rt/json.h"

namespace ferntile {

// Every character made lower case by Unicode's case mapping ("ÄPFEL" gives
// "äpfel"); broken sequences become U+FFFD.
std::string unicode_lower(std::string_view s);

// A member's text when it is a string, else "".
std::string str_field(const rt::Json& obj, const char* key);

}  // namespace ferntile
