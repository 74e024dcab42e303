// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Runs a program as a child process under a watchdog: a child that outlives
// its time limit is killed and counts as hung. Only the starting and the
// waiting differ by platform (child_process_*.cpp).
#ifndef NIMBREL_TESTS_CHILD_PROCESS_H
#define NIMBREL_TESTS_CHILD_PROCESS_H

#include <chrono>
#include <string>
#include <vector>

struct ChildRun {
    bool finished = false;  // ended by itself within the limit
    int exitCode = -1;      // when finished; on POSIX 128 + the signal that ended it
    std::string output;     // standard output and standard error together
    // From the moment the child printed `marker` to its end, or to its kill;
    // negative if it never printed it.
    std::chrono::duration<double> afterMarker{-1.0};
    std::string notRun;  // why the child could not be started or waited for; empty if it ran
};

ChildRun RunChild(const std::vector<std::string>& command, std::chrono::milliseconds limit,
                  const std::string& marker = std::string());

#endif  // NIMBREL_TESTS_CHILD_PROCESS_H
