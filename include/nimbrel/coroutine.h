// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// A context that follows a C++20 coroutine of the user's own task type at
// every suspension, header-only over <nimbrel/nimbrel.h>. The task's promise
// holds a PromiseContext and passes its three suspension points through it;
// from then on each coroutine of that type runs in its own context at every
// resumption, on whichever thread resumes it, and the thread has its own
// back whenever the coroutine suspends or ends:
//
//   struct promise_type {
//       Nimbrel::PromiseContext context;   // the context it is started in
//       auto initial_suspend() noexcept { return context.Starting(std::suspend_always{}); }
//       auto final_suspend() noexcept { return context.Finishing(FinalAwaiter{}); }
//       template <class Awaitable>
//       auto await_transform(Awaitable&& awaitable) {
//           return context.Awaiting(std::forward<Awaitable>(awaitable));
//       }
//       ...
//   };
//
// A coroutine made while another one with a context runs (a child it starts
// or awaits) starts in that one's context as it is then, with every key it
// carries; its changes are its own. Made elsewhere, it starts with the
// calling thread's stack. For Asio's coroutines, whose promise is Asio's, see
// <nimbrel/asio.h>.
#ifndef NIMBREL_COROUTINE_H
#define NIMBREL_COROUTINE_H

#if !defined(__cpp_impl_coroutine) || !__has_include(<coroutine>)
# error "<nimbrel/coroutine.h> needs C++20 coroutines, which this compiler or standard library does not offer"
#endif

#include <coroutine>
#include <optional>
#include <type_traits>
#include <utility>

#include <nimbrel/detail/context_run.h>
#include <nimbrel/handoff.h>
#include <nimbrel/snapshot.h>

namespace Nimbrel {
namespace Detail {

template <class Awaitable>
concept HasMemberCoAwait = requires(Awaitable&& awaitable) {
    std::forward<Awaitable>(awaitable).operator co_await();
};

template <class Awaitable>
concept HasFreeCoAwait = requires(Awaitable&& awaitable) {
    operator co_await(std::forward<Awaitable>(awaitable));
};

// What `co_await awaitable` would await.
template <class Awaitable>
decltype(auto) AwaiterOf(Awaitable&& awaitable) {
    if constexpr (HasMemberCoAwait<Awaitable>) {
        return std::forward<Awaitable>(awaitable).operator co_await();
    } else if constexpr (HasFreeCoAwait<Awaitable>) {
        return operator co_await(std::forward<Awaitable>(awaitable));
    } else {
        return std::forward<Awaitable>(awaitable);
    }
}

}  // namespace Detail

// A coroutine's context, kept in its promise. Made from a snapshot (taken by
// CaptureToHandOff), or by default from the context running where the
// coroutine is made. Where memory runs out putting the context on a
// resuming thread, the coroutine runs on in an empty context until it next
// suspends; see ContextRun in <nimbrel/detail/context_run.h>.
class PromiseContext {
public:
    PromiseContext() : cell(Detail::CaptureCurrentContext()) {}
    explicit PromiseContext(HandOffSnapshot start) : cell(std::move(start)) {}

    // A ContextSnapshot lacks the levels that a context puts on a thread.
    template <class Snapshot, Detail::IfWithoutLevels<Snapshot> = 0>
    explicit PromiseContext(const Snapshot&) : cell(HandOffSnapshot()) {
        static_assert(!Detail::kWithoutLevels<Snapshot>,
                      "a ContextSnapshot cannot be handed off: take it by ContextSnapshot::CaptureToHandOff");
    }

    ~PromiseContext() {
        Detail::StopInDebugUnless(!run,
                                  "a coroutine ended with its context on the thread: its promise's "
                                  "final_suspend did not pass through PromiseContext::Finishing");
    }

    PromiseContext(const PromiseContext&) = delete;
    PromiseContext& operator=(const PromiseContext&) = delete;

    // initial_suspend's awaiter, after which the body runs in the context.
    template <class Awaiter>
    auto Starting(Awaiter awaiter) noexcept {
        return StartAwaiter<Awaiter>{*this, std::move(awaiter)};
    }

    // An awaitable of the body, around whose suspension the context leaves
    // the thread and comes back on the one that resumes it.
    template <class Awaitable>
    auto Awaiting(Awaitable&& awaitable) {
        using Inner = decltype(Detail::AwaiterOf(std::forward<Awaitable>(awaitable)));
        return AroundAwaiter<Inner>{*this, Detail::AwaiterOf(std::forward<Awaitable>(awaitable))};
    }

    // final_suspend's awaiter, before which the context leaves the thread.
    template <class Awaiter>
    auto Finishing(Awaiter awaiter) noexcept {
        return FinishAwaiter<Awaiter>{*this, std::move(awaiter)};
    }

private:
    template <class Inner>
    struct StartAwaiter {
        PromiseContext& context;
        Inner inner;

        bool await_ready() noexcept(noexcept(inner.await_ready())) { return inner.await_ready(); }
        template <class Promise>
        decltype(auto) await_suspend(std::coroutine_handle<Promise> handle) noexcept(
            noexcept(inner.await_suspend(handle))) {
            return inner.await_suspend(handle);
        }
        decltype(auto) await_resume() noexcept(noexcept(inner.await_resume())) {
            context.Enter();
            return inner.await_resume();
        }
    };

    template <class Inner>
    struct AroundAwaiter {
        PromiseContext& context;
        Inner inner;
        bool left = false;

        bool await_ready() { return inner.await_ready(); }
        // Once the inner await_suspend has returned, the coroutine may run
        // elsewhere already: nothing here is touched after it.
        template <class Promise>
        decltype(auto) await_suspend(std::coroutine_handle<Promise> handle) {
            context.Leave();
            left = true;
            try {
                return inner.await_suspend(handle);
            } catch (...) {
                context.Enter();
                throw;
            }
        }
        decltype(auto) await_resume() {
            if (left) {
                context.Enter();
            }
            return inner.await_resume();
        }
    };

    template <class Inner>
    struct FinishAwaiter {
        PromiseContext& context;
        Inner inner;

        bool await_ready() noexcept {
            context.Leave();
            return inner.await_ready();
        }
        template <class Promise>
        decltype(auto) await_suspend(std::coroutine_handle<Promise> handle) noexcept {
            return inner.await_suspend(handle);
        }
        void await_resume() noexcept { inner.await_resume(); }
    };

    void Enter() noexcept {
        Detail::StopInDebugUnless(!run,
                                  "a coroutine was resumed with its context still on the thread it suspended "
                                  "on: an await did not pass through PromiseContext::Awaiting");
        run.reset();
        cell.Begin();
        run.emplace(cell);
    }
    void Leave() noexcept { run.reset(); }

    Detail::ContextCell cell;
    std::optional<Detail::ContextRun> run;  // while the coroutine runs
};

}  // namespace Nimbrel

#endif  // NIMBREL_COROUTINE_H
