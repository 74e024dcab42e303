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

namespace Nimbrel::Detail {

// A number of the calling thread's own, never given to another thread, as
// thread ids are once their thread has ended.
inline std::atomic<std::uintptr_t> lastThreadNumber{0};
inline std::uintptr_t ThisThreadNumber() noexcept {
    static thread_local const std::uintptr_t number =
        lastThreadNumber.fetch_add(1, std::memory_order_relaxed) + 1;
    return number;
}

// The coroutine context that runs on this thread now, or null. One per module
// that includes the header, as the guards and the coroutine that uses them
// are compiled together.
inline thread_local const void* runningCoroutineContext = nullptr;

class ContextOwner {
public:
    static ContextOwner Current() noexcept {
        return ContextOwner(ThisThreadNumber(), runningCoroutineContext);
    }

    bool IsCurrent() const noexcept {
        if (coroutineContext != nullptr) {
            return coroutineContext == runningCoroutineContext;
        }
        return runningCoroutineContext == nullptr && thread == ThisThreadNumber();
    }

private:
    ContextOwner(std::uintptr_t ownerThread, const void* ownerCoroutineContext) noexcept
        : thread(ownerThread), coroutineContext(ownerCoroutineContext) {}

    std::uintptr_t thread;
    const void* coroutineContext;
};

}  // namespace Nimbrel::Detail

#endif  // NIMBREL_DETAIL_CONTEXT_OWNER_H
