#include "heap_view.h"

// The allocator here does not list its blocks; the replaced operator new
// sees the library's allocations instead.
long HeapBlocksOfSize(std::size_t) { return -1; }
