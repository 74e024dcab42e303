// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Test builds only: a gate that the test program exports under a name of its
// own. While the program keeps it closed, a thread that reaches it waits
// there, so that what the test waits for cannot depend on how fast the
// machine is. Looked up at load: a thread end must not ask the loader, which
// an unload may be holding.
#ifndef NIMBREL_PLATFORM_TEST_GATE_H
#define NIMBREL_PLATFORM_TEST_GATE_H

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace Nimbrel::Platform {

struct TestGate {
    std::atomic<int> closed;
    std::atomic<int> held;  // threads waiting there now
};

// The program's gate of this name, or null where it has none.
inline TestGate* FindTestGate(const char* name) noexcept {
    return static_cast<TestGate*>(dlsym(RTLD_DEFAULT, name));
}

// Waits while `gate` is closed; false at once where there is no gate or it
// is open.
inline bool WaitAtTestGate(TestGate* gate) noexcept {
    if (gate == nullptr || gate->closed.load() == 0) {
        return false;
    }
    ++gate->held;
    while (gate->closed.load() != 0) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    --gate->held;
    return true;
}

}  // namespace Nimbrel::Platform

#endif  // NIMBREL_PLATFORM_TEST_GATE_H
