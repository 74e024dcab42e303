// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Context that follows a C++20 coroutine from thread to thread, header-only
// over <nimbrel/handoff.h>. A coroutine that an executor resumes wherever it
// likes keeps one context of its own; each thread it runs on holds that
// context while the coroutine runs there and has its own back when the
// coroutine leaves:
//
//   asio::awaitable<void> Handle(Nimbrel::ContextSnapshot request) {
//       Nimbrel::CoroutineContext context(request);   // from here on
//       const Nimbrel::ScopedThreadLevel level("db");
//       co_await context.Across(asio::post(pool, asio::use_awaitable));
//       ...   // another thread, the same context: "... ->[n] db"
//   }
//
// Every await that may resume on another thread goes through Across, which
// takes the context off the thread before the coroutine suspends and puts it
// on the thread that resumes it. It wraps the awaited task in a coroutine of
// the task's own type, because executors such as Asio accept no foreign
// awaitable in their coroutines; the task type is any Task<Result, ...>
// (asio::awaitable among them). Thread guards made inside the coroutine
// belong to its context and undo their change on whichever thread the
// coroutine then runs.
#ifndef NIMBREL_COROUTINE_H
#define NIMBREL_COROUTINE_H

#if !defined(__cpp_impl_coroutine) || !__has_include(<coroutine>)
# error "<nimbrel/coroutine.h> needs C++20 coroutines, which this compiler or standard library does not offer"
#endif

#include <coroutine>
#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <nimbrel/detail/context_owner.h>
#include <nimbrel/handoff.h>
#include <nimbrel/snapshot.h>

namespace Nimbrel {

// The context of the coroutine it is made in: from the snapshot (taken by
// CaptureToHandOff) on, changed as the coroutine changes it, and given up on
// destruction, when the thread the coroutine ends on has its own back.
// Construction is whole or nothing, as an AdoptedContext's. Where the context
// cannot be put on a resuming thread for want of memory, the await throws
// std::bad_alloc and the coroutine runs on in that thread's own context until
// its next Across.
class CoroutineContext {
public:
    explicit CoroutineContext(ContextSnapshot snapshot) : carried(std::move(snapshot)) { Enter(); }

    ~CoroutineContext() {
        if (entered) {
            Leave(LeavingFor::Good);
        }
    }

    CoroutineContext(const CoroutineContext&) = delete;
    CoroutineContext& operator=(const CoroutineContext&) = delete;

    // Awaits `task` with the context following the coroutine across it.
    template <template <class...> class Task, class Result, class... Rest>
    Task<Result, Rest...> Across(Task<Result, Rest...> task) {
        Leave(LeavingFor::Await);
        std::exception_ptr failure;
        if constexpr (std::is_void_v<Result>) {
            try {
                co_await std::move(task);
            } catch (...) {
                failure = std::current_exception();
            }
            Enter();
            if (failure) {
                std::rethrow_exception(failure);
            }
        } else {
            std::optional<Result> result;
            try {
                result.emplace(co_await std::move(task));
            } catch (...) {
                failure = std::current_exception();
            }
            Enter();
            if (failure) {
                std::rethrow_exception(failure);
            }
            co_return std::move(*result);
        }
    }

private:
    enum class LeavingFor { Await, Good };

    // Puts the coroutine's context on the calling thread, keeping the
    // thread's own; throws with the thread's context as it was.
    void Enter() {
        if (entered) {
            return;
        }
        threadsOwn = Detail::OwnContextLike(carried);
        Detail::PutOnThisThreadOr(carried, threadsOwn);
        replacedRunning = Detail::RunningCoroutineContext();
        Detail::SetRunningCoroutineContext(this);
        enteredOn = Detail::ThisThreadNumber();
        entered = true;
    }

    // Takes the coroutine's context as it is now, before an await (throws
    // with nothing changed), and gives the thread its own back. A coroutine
    // moved by an await that bypassed Across changes nothing where it is now:
    // the thread it left keeps the context.
    void Leave(LeavingFor reason) {
        if (!entered) {
            return;
        }
        if (enteredOn != Detail::ThisThreadNumber()) {
            entered = false;
            return;
        }
        if (reason == LeavingFor::Await) {
            carried = Detail::OwnContextLike(carried);
        }
        Detail::PutBackOnThisThread(threadsOwn);
        Detail::SetRunningCoroutineContext(replacedRunning);
        entered = false;
    }

    ContextSnapshot carried;     // the coroutine's, as it was when it last left a thread
    ContextSnapshot threadsOwn;  // of the thread it runs on
    const void* replacedRunning = nullptr;
    std::uintptr_t enteredOn = 0;
    bool entered = false;
};

}  // namespace Nimbrel

#endif  // NIMBREL_COROUTINE_H
