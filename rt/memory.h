#pragma once
// The memory a large message takes goes back to the system when it does.

#include <cstddef>

namespace rt {

// From this size on a message's memory is worth handing back once it is gone.
inline constexpr std::size_t LARGE_MESSAGE = 1u << 20;

// From now on a block of LARGE_MESSAGE or more is mapped on its own and
// unmapped when freed, and a heap's free top goes back at once. Left to
// itself glibc raises both bounds after the first large block it frees (up to
// 32 and 64 MiB), and a heap of a worker thread then keeps what one large
// message took, which nothing gives back (malloc_trim trims only the main
// heap's top). At start, once.
void return_large_blocks();

}  // namespace rt
