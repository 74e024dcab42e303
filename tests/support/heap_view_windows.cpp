// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include <windows.h>

#include <psapi.h>

#include "heap_view.h"

namespace {

// Calls `visit` with the size of every block in use in every heap.
template <class Visit>
void VisitBusyBlocks(Visit visit) {
    HANDLE heaps[256];
    const DWORD count = GetProcessHeaps(256, heaps);
    // The count returned may exceed the array's size, so the second bound keeps the index inside
    // it.
    for (DWORD i = 0; i < count && i < 256; ++i) {
        // Other threads cannot change the heap while it is locked and walked. The visitor runs
        // under this lock, so it must not allocate or free; those below only add to a captured
        // number.
        if (!HeapLock(heaps[i])) {
            continue;
        }
        // A zeroed entry starts the walk at the heap's first element, and each call finds the next
        // one from what the last call left here.
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heaps[i], &entry)) {
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) {
                visit(static_cast<std::size_t>(entry.cbData));
            }
        }
        HeapUnlock(heaps[i]);
    }
}

}  // namespace

long HeapBlocksOfSize(std::size_t size) {
    long found = 0;
    VisitBusyBlocks([&found, size](std::size_t blockSize) { found += blockSize == size ? 1 : 0; });
    return found;
}

long HeapBytesInUse() {
    long bytes = 0;
    VisitBusyBlocks([&bytes](std::size_t blockSize) { bytes += static_cast<long>(blockSize); });
    return bytes;
}

long ResidentKilobytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        return -1;
    }
    return static_cast<long>(counters.WorkingSetSize / 1024);
}

// Wine keeps no per-mapping figures.
long LibraryResidentKilobytes(const std::string&) { return -1; }
