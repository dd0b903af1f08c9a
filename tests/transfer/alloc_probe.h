#pragma once
// The largest single allocation made through operator new since the last
// reset, for tests that prove a lying size allocates nothing large.

#include <cstddef>

namespace transfertest {

void reset_largest_allocation();
std::size_t largest_allocation();

}  // namespace transfertest
