// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "heap_view.h"

// The allocator here does not list its blocks; the replaced operator new
// sees the library's allocations instead.
long HeapBlocksOfSize(std::size_t) { return -1; }

// Blocks that malloc maps directly are counted in hblkhd and not in uordblks, so a large buffer
// shows only in the sum of both.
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
    // statm counts in pages: 500 resident pages of 4096 bytes give 500 * 4 = 2000 KiB.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long LibraryResidentKilobytes(const std::string& path) {
    std::error_code error;
    // smaps lists resolved paths, so a symbolic link or relative path would match no mapping.
    const std::string file = std::filesystem::canonical(path, error).string();
    std::ifstream smaps("/proc/self/smaps");
    if (error || !smaps) {
        return -1;
    }
    long kilobytes = 0;
    bool counting = false;
    unsigned long previousEnd = 0;
    std::string line;
    while (std::getline(smaps, line)) {
        unsigned long start = 0;
        unsigned long end = 0;
        char dash = 0;
        std::istringstream fields(line);
        // Attribute lines such as "AnonHugePages:" can begin with a hex digit too, so the dash is
        // checked as well.
        if (fields >> std::hex >> start >> dash >> end && dash == '-') {
            // A mapping's first line: its range, ..., and its pathname if any.
            std::string permissions, offset, device, inode, name;
            fields >> permissions >> offset >> device >> inode >> name;
            const bool writable = permissions.size() > 1 && permissions[1] == 'w';
            // The zero-filled memory has no name, so it counts only when it starts where a counted
            // mapping ended: after one at 7000-8000, a nameless writable one at 8000 counts, one
            // at 9000 does not.
            counting = writable && (name == file || (name.empty() && counting && start == previousEnd));
            previousEnd = end;
            continue;
        }
        long rss = 0;
        if (counting && std::sscanf(line.c_str(), "Rss: %ld kB", &rss) == 1) {
            kilobytes += rss;
        }
    }
    return kilobytes;
}
