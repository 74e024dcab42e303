#include <windows.h>

#include <psapi.h>

#include "heap_view.h"

long HeapBlocksOfSize(std::size_t size) {
    HANDLE heaps[256];
    const DWORD count = GetProcessHeaps(256, heaps);
    long found = 0;
    for (DWORD i = 0; i < count && i < 256; ++i) {
        if (!HeapLock(heaps[i])) {
            continue;
        }
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heaps[i], &entry)) {
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0 && entry.cbData == size) {
                ++found;
            }
        }
        HeapUnlock(heaps[i]);
    }
    return found;
}

long ResidentKilobytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        return -1;
    }
    return static_cast<long>(counters.WorkingSetSize / 1024);
}
