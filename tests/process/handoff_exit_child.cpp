// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Ends the process while four threads hand their context over in a loop:
// capture with levels whose texts need the counting push, adoption, a
// carrying task, and a coroutine whose context comes and goes at each
// suspension. Once the library is closed the reads give "" and the pushes
// are ignored, which every helper must take as an empty context. Prints
// "ending" just before main returns.
#include <atomic>
#include <coroutine>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include <nimbrel/coroutine.h>
#include <nimbrel/handoff.h>
#include <nimbrel/nimbrel.h>
#include <nimbrel/snapshot.h>

#include "coroutine/context_task.h"

namespace {

constexpr int kCallers = 4;
constexpr int kWarmRounds = 200;
constexpr std::uint64_t kUserKey = 1;

std::atomic<int> warmCallers{0};

// Suspends until the thread that runs the coroutine resumes it.
struct Pause {
    std::coroutine_handle<>& paused;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { paused = handle; }
    void await_resume() const noexcept {}
};

ContextTask<int> Pausing(const Nimbrel::HandOffSnapshot&, std::coroutine_handle<>& paused) {
    for (;;) {
        Nimbrel::ThreadContext::Stack::Push("in the coroutine");
        co_await Pause{paused};
        Nimbrel::ThreadContext::Stack::Pop();
    }
}

[[noreturn]] void HandOver(int caller) {
    using namespace Nimbrel;
    const std::string user = "user " + std::to_string(caller);
    std::coroutine_handle<> paused;
    ThreadContext::Stack::Push("a->[1] b");
    ThreadContext::Stack::Push("c->[2] ");
    ThreadContext::Map::Set(kUserKey, user);
    ContextTask<int> coroutine = Pausing(ContextSnapshot::CaptureToHandOff({kUserKey}), paused);
    coroutine.Start();
    for (int round = 1;; ++round) {
        // Mostly captures, whose read of the path and count of the levels
        // the end most often falls between.
        const HandOffSnapshot snapshot = ContextSnapshot::CaptureToHandOff({kUserKey});
        if (round % 16 == 0) {
            {
                const AdoptedContext adopted(snapshot);
                ThreadContext::Stack::Push("adopted");
            }
            Carrying([] { ThreadContext::Stack::Peek(); }, {kUserKey})();
            paused.resume();
        }
        if (round == kWarmRounds) {
            ++warmCallers;
        }
    }
}

}  // namespace

int main() {
    for (int caller = 0; caller < kCallers; ++caller) {
        std::thread(HandOver, caller).detach();
    }
    while (warmCallers.load() < kCallers) {
        std::this_thread::yield();
    }
    std::puts("ending");
    std::fflush(stdout);
    return 0;
}
