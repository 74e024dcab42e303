// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// The gate a test build of the library waits at while the test program keeps
// it closed; the program exports one under the name that build looks up.
#ifndef NIMBREL_TESTS_TEST_GATE_H
#define NIMBREL_TESTS_TEST_GATE_H

#include <atomic>

struct TestGate {
    std::atomic<int> closed{0};
    std::atomic<int> held{0};  // threads at the gate now
};

#endif  // NIMBREL_TESTS_TEST_GATE_H
