// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// A host whose operator delete asks the dynamic loader about every block it
// frees, as memory trackers and profilers do (dladdr, dlsym, dlopen: each
// takes the loader's lock). Threads end while the library unloads, each held
// up inside the library's part of its thread end, which the unload waits for
// while it holds the loader's lock: that part must not free anything.
//   loader_lock_host <trials>
// Prints "loader lock: clean" last; a deadlock is for the caller's watchdog.
#include <dlfcn.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/alloc_control.h"
#include "support/library_loader.h"

namespace {

constexpr int kEndingThreads = 4;

void AskTheLoader(void* block) {
    switch (reinterpret_cast<std::uintptr_t>(block) / 16 % 3) {
    case 0: {
        Dl_info info;
        dladdr(block, &info);
        break;
    }
    case 1: dlsym(RTLD_DEFAULT, "malloc"); break;
    default:
        if (void* program = dlopen(nullptr, RTLD_NOW | RTLD_NOLOAD)) {
            dlclose(program);
        }
        break;
    }
}

void Trial() {
    LoadedLibrary library(NIMBREL_LIBRARY_PATH);
    const LibraryApi& api = library.Api();
    std::atomic<int> called{0};
    std::array<std::thread, kEndingThreads> ending;
    for (std::thread& thread : ending) {
        thread = std::thread([&api, &called] {
            for (std::uint64_t key = 0; key < 10; ++key) {
                api.threadMapSet(key, std::string(100, 'p'));
            }
            api.messageGet();
            ++called;
        });
    }
    // No call may race the unload; the thread ends may, and mostly do, as
    // each is held up inside the library for far longer than this.
    while (called.load() < kEndingThreads) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    library.Unload();
    for (std::thread& thread : ending) {
        thread.join();
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int trials = argc > 1 ? std::atoi(argv[1]) : 200;
    // The first load also loads the thread-end entry, for good.
    LoadedLibrary(NIMBREL_LIBRARY_PATH).Unload();
    AllocControl::SetFreeHook(&AskTheLoader);
    for (int trial = 0; trial < trials; ++trial) {
        Trial();
    }
    AllocControl::SetFreeHook(nullptr);
    std::printf("loader lock: %d trials\n", trials);
    std::puts("loader lock: clean");
    // A thread end that came once an unload had stopped thread ends kept its
    // record, as a running thread does; a leak check at exit would report
    // those, and they are not what this program tests.
    std::fflush(stdout);
    std::_Exit(0);
}
