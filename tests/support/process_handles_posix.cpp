// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include <dirent.h>

#include "process_handles.h"

long OpenHandleCount() {
    DIR* const descriptors = opendir("/proc/self/fd");
    if (descriptors == nullptr) {
        return -1;
    }
    long count = 0;
    while (const dirent* entry = readdir(descriptors)) {
        count += entry->d_name[0] == '.' ? 0 : 1;
    }
    closedir(descriptors);
    return count - 1;  // the one that reads the directory
}
