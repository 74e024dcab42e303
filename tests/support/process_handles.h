// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// How many handles the process holds open: kernel object handles on Windows,
// file descriptors on POSIX systems.
#ifndef NIMBREL_TESTS_PROCESS_HANDLES_H
#define NIMBREL_TESTS_PROCESS_HANDLES_H

// -1 where the platform cannot tell.
long OpenHandleCount();

#endif  // NIMBREL_TESTS_PROCESS_HANDLES_H
