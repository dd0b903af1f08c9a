/*
 * Sets one glibc allocator threshold, which also switches off its automatic adjustment.
 */
#include "rt/memory.h"

#include <malloc.h>

namespace rt {

void return_large_blocks() { ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(LARGE_MESSAGE)); }

}  // namespace rt
