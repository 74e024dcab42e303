// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// On one CPU, an ordinary thread holds the list of records while it lists
// its first record, kept there by the library variant this program loads
// until the program opens its gate; another thread makes its first record
// meanwhile and waits for the list. First every thread is ordinary (the
// control), then the waiting one is real-time (SCHED_FIFO), and takes the
// CPU whenever it can run: a wait that spun would never let the holder
// finish; one that sleeps takes about as long as the control.
//   realtime_list_lock <cycles>
// Prints "realtime list waits: clean" last and exits with 0 if the
// real-time waits' median is within 100 ms of the control's; exits with 77
// where the system refuses real-time scheduling.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/library_loader.h"
#include "support/one_cpu.h"
#include "support/test_gate.h"

extern "C" __attribute__((visibility("default"))) TestGate NimbrelTestListLockGate;
TestGate NimbrelTestListLockGate;

namespace {

using Milliseconds = std::chrono::duration<double, std::milli>;

// Starts a thread with `policy` and priority, not the creating thread's.
template <class Body>
pthread_t StartThread(int policy, int priority, Body& body) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attributes, policy);
    sched_param parameters{};
    parameters.sched_priority = priority;
    pthread_attr_setschedparam(&attributes, &parameters);
    pthread_t thread{};
    const int failed = pthread_create(
        &thread, &attributes,
        [](void* run) -> void* {
            (*static_cast<Body*>(run))();
            return nullptr;
        },
        &body);
    pthread_attr_destroy(&attributes);
    if (failed != 0) {
        std::printf("realtime list waits: no thread (%d)\n", failed);
        std::exit(failed == EPERM ? 77 : 1);
    }
    return thread;
}

// Each wait, from the start of the waiting thread until it has its record.
Milliseconds MedianWait(int cycles, int waiterPolicy, int waiterPriority) {
    std::vector<Milliseconds> waits;
    TestGate& gate = NimbrelTestListLockGate;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        LoadedLibrary library(NIMBREL_LIBRARY_PATH);
        const LibraryApi& api = library.Api();
        gate.closed = 1;
        auto holding = [&api] { api.threadMapSet(1, "the holder's first record"); };
        const pthread_t holder = StartThread(SCHED_OTHER, 0, holding);
        while (gate.held.load() == 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        std::atomic<bool> waiting{false};
        auto waiter = [&api, &waiting] {
            waiting = true;
            api.threadMapSet(1, "the waiter's first record");
        };
        // From here this ordinary thread needs the CPU too, to see the waiter
        // start and to open the gate once it is well into its wait.
        const auto start = std::chrono::steady_clock::now();
        const pthread_t waiterThread = StartThread(waiterPolicy, waiterPriority, waiter);
        while (!waiting.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        gate.closed = 0;
        pthread_join(waiterThread, nullptr);
        waits.emplace_back(std::chrono::steady_clock::now() - start);
        pthread_join(holder, nullptr);
    }
    return Median(waits);
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 10;
    if (!KeepToOneCpu()) {
        std::puts("realtime list waits: could not keep to one CPU");
        return 1;
    }
    const Milliseconds control = MedianWait(cycles, SCHED_OTHER, 0);
    const Milliseconds realtime = MedianWait(cycles, SCHED_FIFO, 1);
    std::printf("realtime list waits: median %.1f ms, the control's %.1f ms\n", realtime.count(),
                control.count());
    if (realtime > control + Milliseconds(100)) {
        return 1;
    }
    std::puts("realtime list waits: clean");
    return 0;
}
