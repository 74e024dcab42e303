// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Whose context the calling thread holds: its own, or that of a coroutine or
// a piece of work that runs on it now (<nimbrel/asio.h>,
// <nimbrel/coroutine.h>). A guard keeps the owner it was made under and
// undoes its change only under the same owner, so that a guard that ends on
// another thread, or after its coroutine moved, changes nobody else's
// context.
#ifndef NIMBREL_DETAIL_CONTEXT_OWNER_H
#define NIMBREL_DETAIL_CONTEXT_OWNER_H

#include <atomic>
#include <cstdint>

#if defined(_MSC_VER) && !defined(__clang__)
# define NIMBREL_DETAIL_NOINLINE __declspec(noinline)
#else
# define NIMBREL_DETAIL_NOINLINE __attribute__((noinline))
#endif

namespace Nimbrel {

class HandOffSnapshot;

namespace Detail {

// A context that runs on the calling thread for a while, in place of the
// thread's own: put there when its coroutine or piece of work starts, taken
// off when that suspends or ends. Such runs nest on a thread, each covering
// the one that ran there before it. What a run does is given as functions
// by the run's own type, so that no virtual table is made in every module.
class RunningContext {
public:
    RunningContext(const RunningContext&) = delete;
    RunningContext& operator=(const RunningContext&) = delete;

    // Which context this is; the same for every run of one context.
    std::uintptr_t Id() const noexcept { return id; }
    // The run this one covers on the thread, or null.
    RunningContext* Covered() const noexcept { return covered; }

    // Makes the thread property `key` part of the context from now on, empty
    // at first, and keeps the thread's own value aside; throws
    // std::bad_alloc having changed nothing.
    void Carry(std::uint64_t key) { carry(*this, key); }

    // The context as it is now on the thread, read without changing it.
    using CaptureFunction = HandOffSnapshot (*)(const RunningContext&);
    CaptureFunction Capturer() const noexcept { return capture; }

protected:
    using CarryFunction = void (*)(RunningContext&, std::uint64_t);

    RunningContext(std::uintptr_t contextId, RunningContext* coveredRun, CarryFunction carrying,
                   CaptureFunction capturing) noexcept
        : id(contextId), covered(coveredRun), carry(carrying), capture(capturing) {}
    ~RunningContext() = default;

private:
    std::uintptr_t id;
    RunningContext* covered;
    CarryFunction carry;
    CaptureFunction capture;
};

// The calling thread's state is read and written only through the functions
// below, which are never inlined and touch it as volatile: a compiler may
// keep a thread-local variable's address across a coroutine's suspension
// (clang 16 does), so that a coroutine resumed on another thread would reach
// the thread it left. A call that is neither inlined nor merged with another
// finds the thread it runs on. One state per module that includes the
// header, as the guards and the coroutines that use them are compiled
// together.
struct ThreadState {
    std::uintptr_t number;    // 0 until asked for
    RunningContext* running;  // the innermost run on the thread, or null
    bool bindingWork;         // an executor is handing work bound to a context on
};
inline thread_local volatile ThreadState threadState{0, nullptr, false};
inline std::atomic<std::uintptr_t> lastThreadNumber{0};
inline std::atomic<std::uintptr_t> lastContextId{0};

// A number of the calling thread's own, never given to another thread, as
// thread ids are once their thread has ended.
NIMBREL_DETAIL_NOINLINE inline std::uintptr_t ThisThreadNumber() noexcept {
    if (threadState.number == 0) {
        threadState.number = lastThreadNumber.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    return threadState.number;
}

NIMBREL_DETAIL_NOINLINE inline RunningContext* RunningHere() noexcept { return threadState.running; }

NIMBREL_DETAIL_NOINLINE inline void SetRunningHere(RunningContext* run) noexcept {
    threadState.running = run;
}

NIMBREL_DETAIL_NOINLINE inline bool BindingWorkHere() noexcept { return threadState.bindingWork; }

NIMBREL_DETAIL_NOINLINE inline void SetBindingWorkHere(bool binding) noexcept {
    threadState.bindingWork = binding;
}

inline std::uintptr_t NewContextId() noexcept {
    return lastContextId.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Makes `key` part of the context that runs on the thread, if one does.
inline void CarryInRunningContext(std::uint64_t key) {
    if (RunningContext* const running = RunningHere()) {
        running->Carry(key);
    }
}

class ContextOwner {
public:
    static ContextOwner Current() noexcept {
        const RunningContext* const running = RunningHere();
        return running != nullptr ? ContextOwner(0, running->Id()) : ContextOwner(ThisThreadNumber(), 0);
    }

    bool IsCurrent() const noexcept {
        const RunningContext* const running = RunningHere();
        if (context != 0) {
            return running != nullptr && running->Id() == context;
        }
        return running == nullptr && thread == ThisThreadNumber();
    }

private:
    ContextOwner(std::uintptr_t ownerThread, std::uintptr_t ownerContext) noexcept
        : thread(ownerThread), context(ownerContext) {}

    std::uintptr_t thread;   // where no context ran
    std::uintptr_t context;  // the context that ran, or 0
};

}  // namespace Detail
}  // namespace Nimbrel

#undef NIMBREL_DETAIL_NOINLINE

#endif  // NIMBREL_DETAIL_CONTEXT_OWNER_H
