// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// A context bound to an Asio executor, header-only over <nimbrel/nimbrel.h>
// and Asio: every piece of work the executor runs (a coroutine's every
// resumption, a handler, a posted task) runs in the context, on whichever
// thread runs it, and the thread has its own back as soon as the piece ends.
// What the piece changed stays with the context. A coroutine spawned on such
// an executor keeps its context at every await, whatever it awaits:
//
//   auto context = Nimbrel::ContextSnapshot::CaptureToHandOff({kUserKey});
//   asio::co_spawn(Nimbrel::WithContext(pool.get_executor(), std::move(context)),
//                  Handle(request), asio::detached);
//
// One context per coroutine: each co_spawn gets a WithContext of its own. A
// child started from a coroutine takes the parent's context as it is then:
//
//   asio::co_spawn(Nimbrel::WithContext(co_await asio::this_coro::executor),
//                  Child(), asio::detached);
//
// Spawning two coroutines on one context executor makes them share one
// context. Wrap the executor that is given the work: WithContext(strand)
// rather than a strand made of a context executor, which would share one
// context between every coroutine on the strand. Pieces of one context run
// one at a time, as on a strand; see docs/coroutines.md.
#ifndef NIMBREL_ASIO_H
#define NIMBREL_ASIO_H

#include <asio/execution/blocking.hpp>
#include <asio/execution/execute.hpp>
#include <asio/execution/executor.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>

#include <memory>
#include <type_traits>
#include <utility>

#include <nimbrel/detail/context_owner.h>
#include <nimbrel/detail/context_run.h>
#include <nimbrel/handoff.h>
#include <nimbrel/snapshot.h>

namespace Nimbrel {
namespace Detail {

// Marks, for the length of one call, that work handed to an executor is
// already bound to a context, so that a context executor under the one that
// bound it (as one wrapped in an asio::any_io_executor) passes it on as it
// is: the outermost context is the work's.
class BindingWork {
public:
    BindingWork() noexcept : before(BindingWorkHere()) { SetBindingWorkHere(true); }
    ~BindingWork() { SetBindingWorkHere(before); }
    BindingWork(const BindingWork&) = delete;
    BindingWork& operator=(const BindingWork&) = delete;

private:
    bool before;
};

// While bound work runs, what it hands to executors is not bound yet.
class RunningBoundWork {
public:
    RunningBoundWork() noexcept : before(BindingWorkHere()) { SetBindingWorkHere(false); }
    ~RunningBoundWork() { SetBindingWorkHere(before); }
    RunningBoundWork(const RunningBoundWork&) = delete;
    RunningBoundWork& operator=(const RunningBoundWork&) = delete;

private:
    bool before;
};

// A piece of work, run in its context: at once, or, while another piece of
// the context runs elsewhere, once that has ended.
template <class Function>
class WorkInContext {
public:
    WorkInContext(std::shared_ptr<ContextCell> context, Function&& work)
        : cell(std::move(context)), function(std::move(work)) {}
    WorkInContext(std::shared_ptr<ContextCell> context, const Function& work)
        : cell(std::move(context)), function(work) {}

    void operator()() {
        const RunningBoundWork running;
        if (!ContextRun::IsPartOfRunningPiece(*cell) && !cell->BeginOrDefer([this] { return Deferred(); })) {
            return;
        }
        const ContextRun run(*cell);
        function();
    }

private:
    class Waiting final : public DeferredWork {
    public:
        explicit Waiting(WorkInContext&& work) : DeferredWork(&RunIt, &FreeIt), waiting(std::move(work)) {}

    private:
        static void RunIt(DeferredWork& work) { static_cast<Waiting&>(work).waiting(); }
        static void FreeIt(DeferredWork* work) noexcept { delete static_cast<Waiting*>(work); }

        WorkInContext waiting;
    };

    // Allocated before anything is moved, so that a failure leaves the work here.
    DeferredWorkPtr Deferred() { return DeferredWorkPtr(new Waiting(std::move(*this))); }

    std::shared_ptr<ContextCell> cell;
    Function function;
};

template <class Executor>
class PosterFor final : public WorkPoster {
public:
    explicit PosterFor(const Executor& inner) : WorkPoster(&PostTo, &FreeIt), executor(inner) {}

private:
    struct RunDeferred {
        DeferredWorkPtr work;
        void operator()() { work->Run(); }
    };

    static void PostTo(WorkPoster& poster, DeferredWorkPtr work) {
        const BindingWork binding;
        asio::execution::execute(
            asio::prefer(static_cast<PosterFor&>(poster).executor, asio::execution::blocking.never),
            RunDeferred{std::move(work)});
    }
    static void FreeIt(WorkPoster* poster) noexcept { delete static_cast<PosterFor*>(poster); }

    Executor executor;
};

}  // namespace Detail

// An executor that runs each piece of work its inner executor is given in
// one context (see the top of this header). Queries, requirements and
// preferences go to the inner executor; what they give back is bound to the
// same context. Copies share the context.
template <class Executor>
class ContextExecutor {
public:
    using inner_executor_type = Executor;

    ContextExecutor(Executor inner, std::shared_ptr<Detail::ContextCell> context) noexcept
        : executor(std::move(inner)), cell(std::move(context)) {}

    const inner_executor_type& get_inner_executor() const noexcept { return executor; }

    template <class Property>
    auto query(const Property& property) const
        noexcept(noexcept(asio::query(std::declval<const Executor&>(), property)))
            -> decltype(asio::query(std::declval<const Executor&>(), property)) {
        return asio::query(executor, property);
    }

    template <class Property>
    auto require(const Property& property) const
        -> ContextExecutor<std::decay_t<decltype(asio::require(std::declval<const Executor&>(), property))>> {
        return {asio::require(executor, property), cell};
    }

    template <class Property>
    auto prefer(const Property& property) const
        -> ContextExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Executor&>(), property))>> {
        return {asio::prefer(executor, property), cell};
    }

    template <class Function>
    void execute(Function&& work) const {
        if (Detail::BindingWorkHere()) {
            asio::execution::execute(executor, std::forward<Function>(work));
            return;
        }
        const Detail::BindingWork binding;
        asio::execution::execute(
            executor, Detail::WorkInContext<std::decay_t<Function>>(cell, std::forward<Function>(work)));
    }

    friend bool operator==(const ContextExecutor& a, const ContextExecutor& b) noexcept {
        return a.cell == b.cell && a.executor == b.executor;
    }
    friend bool operator!=(const ContextExecutor& a, const ContextExecutor& b) noexcept { return !(a == b); }

private:
    Executor executor;
    std::shared_ptr<Detail::ContextCell> cell;
};

// `executor`, with each piece of its work run in `context`. Throws
// std::bad_alloc where the context cannot be kept.
template <class Executor>
ContextExecutor<Executor> WithContext(const Executor& executor, HandOffSnapshot context) {
    return {executor,
            std::make_shared<Detail::ContextCell>(
                std::move(context), Detail::WorkPosterPtr(new Detail::PosterFor<Executor>(executor)))};
}

// A context executor's inner executor, with another context: never one
// context inside another.
template <class Executor>
ContextExecutor<Executor> WithContext(const ContextExecutor<Executor>& executor, HandOffSnapshot context) {
    return WithContext(executor.get_inner_executor(), std::move(context));
}

// The context that runs on the calling thread as it is now, as a child takes
// its parent's: in a coroutine with a context, the coroutine's, with every
// key it carries; elsewhere the thread's stack, without properties.
template <class Executor>
auto WithContext(const Executor& executor) {
    return WithContext(executor, Detail::CaptureCurrentContext());
}

// A ContextSnapshot lacks the levels that a context puts on a thread.
template <class Executor, class Snapshot, Detail::IfWithoutLevels<Snapshot> = 0>
void WithContext(const Executor&, const Snapshot&) {
    static_assert(!Detail::kWithoutLevels<Snapshot>,
                  "a ContextSnapshot cannot be handed off: take it by ContextSnapshot::CaptureToHandOff");
}

}  // namespace Nimbrel

#endif  // NIMBREL_ASIO_H
