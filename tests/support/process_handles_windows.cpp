// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include <windows.h>

#include "process_handles.h"

// Counted by asking after every handle value in turn, as Wine's
// GetProcessHandleCount gives 0. Handle values are multiples of four, and a
// test process holds far fewer than the sixteen thousand asked after.
long OpenHandleCount() {
    long count = 0;
    for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
        DWORD flags = 0;
        count += GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? 1 : 0;
    }
    return count;
}
