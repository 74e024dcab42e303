// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Unloads the library on one CPU while an ordinary thread is inside its
// thread end, held there for 10 ms by the library variant this program
// loads: first from an ordinary unloading thread (the control), then from a
// real-time (SCHED_FIFO) one, which takes the CPU whenever it can run. An
// unload that waited by spinning would never let the ending thread finish;
// one that sleeps takes about as long as the control.
//   realtime_unload <cycles>
// Prints "realtime unloads: clean" last and exits with 0 if the real-time
// unloads' median is within 100 ms of the control's; exits with 77 where the
// system refuses real-time scheduling.
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "support/library_loader.h"
#include "support/one_cpu.h"

namespace {

using Milliseconds = std::chrono::duration<double, std::milli>;

// Each unload, from the moment the ending thread is inside its thread end.
Milliseconds MedianUnload(int cycles) {
    std::vector<Milliseconds> unloads;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        LoadedLibrary library(NIMBREL_LIBRARY_PATH);
        const LibraryApi& api = library.Api();
        std::atomic<bool> called{false};
        std::thread ending([&api, &called] {
            // An ordinary thread, whatever the unloading thread is.
            const sched_param ordinary{};
            pthread_setschedparam(pthread_self(), SCHED_OTHER, &ordinary);
            api.threadMapSet(1, "ending");
            called = true;
        });
        // No call may race the unload. Then the unloading thread sleeps, so
        // that the ending thread runs into its thread end, where it is held.
        while (!called.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto start = std::chrono::steady_clock::now();
        library.Unload();
        unloads.emplace_back(std::chrono::steady_clock::now() - start);
        ending.join();
    }
    return Median(unloads);
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 10;
    if (!KeepToOneCpu()) {
        std::puts("realtime unloads: could not keep to one CPU");
        return 1;
    }
    const Milliseconds control = MedianUnload(cycles);
    sched_param priority{};
    priority.sched_priority = 1;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) != 0) {
        std::puts("realtime unloads: this system refuses SCHED_FIFO");
        return 77;
    }
    const Milliseconds realtime = MedianUnload(cycles);
    std::printf("realtime unloads: median %.1f ms, the control's %.1f ms\n", realtime.count(),
                control.count());
    if (realtime > control + Milliseconds(100)) {
        return 1;
    }
    std::puts("realtime unloads: clean");
    return 0;
}
