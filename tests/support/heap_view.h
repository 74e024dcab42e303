// Counts the process's heap blocks of one size, whoever allocated them. On
// Windows, where a test program cannot see the library's allocations through
// its own operator new, this is how the library's buffers are observed.
#ifndef NIMBREL_TESTS_HEAP_VIEW_H
#define NIMBREL_TESTS_HEAP_VIEW_H

#include <cstddef>

// Blocks of exactly `size` bytes in use; -1 where the platform cannot tell.
long HeapBlocksOfSize(std::size_t size);

#endif  // NIMBREL_TESTS_HEAP_VIEW_H
