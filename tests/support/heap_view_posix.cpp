// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include <malloc.h>
#include <unistd.h>

#include <fstream>

#include "heap_view.h"

// The allocator here does not list its blocks; the replaced operator new
// sees the library's allocations instead.
long HeapBlocksOfSize(std::size_t) { return -1; }

long HeapBytesInUse() {
    const struct mallinfo2 heap = mallinfo2();
    return static_cast<long>(heap.uordblks + heap.hblkhd);
}

long ResidentKilobytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    if (!(statm >> pages >> resident)) {
        return -1;
    }
    return resident * PageKilobytes();
}

long PageKilobytes() { return sysconf(_SC_PAGESIZE) / 1024; }
