// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Ends the process while four threads call all eighteen operations in a loop,
// as a service does that returns from main with its workers still logging.
//   exit_child return [quiet]        main returns
//   exit_child exit-worker [quiet]   one more thread calls exit()
// Quiet: one-byte texts and no Map::Clear once warm, so that the loop stays
// off the heap: Wine, which stops the other threads at exit, at times never
// ends a process whose threads it stopped inside the heap, whatever they run.
// Built linked to the library, or (with NIMBREL_LIBRARY_PATH) loading it at
// run time and never unloading it. Prints "ending" just before the end.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/every_operation.h"
#include "support/library_loader.h"

namespace {

constexpr int kCallers = 4;
constexpr int kWarmRounds = 200;  // each caller's rounds before the end begins

std::atomic<int> warmCallers{0};

bool quiet = false;

[[noreturn]] void Call(const LibraryApi& api, int caller) {
    const std::string text(quiet ? 1 : 40, static_cast<char>('a' + caller));
    const auto key = static_cast<std::uint64_t>(caller);
    for (int round = 1;; ++round) {
        if (quiet && round > kWarmRounds) {
            CallEveryOperationButClear(api, key, text);
        } else {
            CallEveryOperation(api, key, text);
        }
        if (round == kWarmRounds) {
            ++warmCallers;
        }
    }
}

void Announce() {
    std::puts("ending");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string how = argc > 1 ? argv[1] : "return";
    quiet = argc > 2 && std::string(argv[2]) == "quiet";
#if defined(NIMBREL_LIBRARY_PATH)
    static const LoadedLibrary* const library = new LoadedLibrary(NIMBREL_LIBRARY_PATH);  // never unloaded
    static const LibraryApi api = library->Api();
#else
    static const LibraryApi api = LinkedApi();
#endif
    for (int caller = 0; caller < kCallers; ++caller) {
        std::thread(Call, std::cref(api), caller).detach();
    }
    while (warmCallers.load() < kCallers) {
        std::this_thread::yield();
    }
    if (how == "exit-worker") {
        std::thread([] {
            Announce();
            std::exit(0);
        }).join();
    }
    Announce();
    return 0;
}
