// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Whose context the calling thread holds: its own, or a coroutine's that runs
// on it (<nimbrel/coroutine.h>). A guard keeps the owner it was made under and
// undoes its change only under the same owner, so that a guard that ends on
// another thread, or after its coroutine moved, changes nobody else's context.
#ifndef NIMBREL_DETAIL_CONTEXT_OWNER_H
#define NIMBREL_DETAIL_CONTEXT_OWNER_H

#include <atomic>
#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
# define NIMBREL_DETAIL_NOINLINE __declspec(noinline)
#else
# define NIMBREL_DETAIL_NOINLINE __attribute__((noinline))
#endif

namespace Nimbrel::Detail {

// The calling thread's state is read and written only through the functions
// below, which are never inlined and touch it as volatile: a compiler may
// keep a thread-local variable's address across a coroutine's suspension
// (clang 16 does), so that a coroutine resumed on another thread would reach
// the thread it left. A call that is neither inlined nor merged with another
// finds the thread it runs on. One state per module that includes the
// header, as the guards and the coroutine that uses them are compiled
// together.
struct ThreadState {
    std::uintptr_t number;                // 0 until asked for
    const void* runningCoroutineContext;  // the coroutine context that runs here now, or null
};
inline thread_local volatile ThreadState threadState{0, nullptr};
inline std::atomic<std::uintptr_t> lastThreadNumber{0};

// A number of the calling thread's own, never given to another thread, as
// thread ids are once their thread has ended.
NIMBREL_DETAIL_NOINLINE inline std::uintptr_t ThisThreadNumber() noexcept {
    if (threadState.number == 0) {
        threadState.number = lastThreadNumber.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    return threadState.number;
}

NIMBREL_DETAIL_NOINLINE inline const void* RunningCoroutineContext() noexcept {
    return threadState.runningCoroutineContext;
}

NIMBREL_DETAIL_NOINLINE inline void SetRunningCoroutineContext(const void* context) noexcept {
    threadState.runningCoroutineContext = context;
}

class ContextOwner {
public:
    static ContextOwner Current() noexcept {
        return ContextOwner(ThisThreadNumber(), RunningCoroutineContext());
    }

    bool IsCurrent() const noexcept {
        const void* const running = RunningCoroutineContext();
        if (coroutineContext != nullptr) {
            return coroutineContext == running;
        }
        return running == nullptr && thread == ThisThreadNumber();
    }

private:
    ContextOwner(std::uintptr_t ownerThread, const void* ownerCoroutineContext) noexcept
        : thread(ownerThread), coroutineContext(ownerCoroutineContext) {}

    std::uintptr_t thread;
    const void* coroutineContext;
};

}  // namespace Nimbrel::Detail

#undef NIMBREL_DETAIL_NOINLINE

#endif  // NIMBREL_DETAIL_CONTEXT_OWNER_H
