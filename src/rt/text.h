#pragma once
#include <string_view>

namespace rt {

bool valid_utf8(std::string_view s);

// Without leading and trailing ASCII white space.
std::string_view trim(std::string_view s);

}  // namespace rt
