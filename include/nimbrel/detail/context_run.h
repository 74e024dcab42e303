// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// A context that follows a coroutine (or any work) from piece to piece: kept
// in a cell while it runs nowhere, put on the thread for each piece that
// runs, and taken off again, with what the piece changed, when it ends.
//
// A piece's run covers the thread's own context exactly: it takes the
// thread's levels and values off, puts the context's on, and at its end
// takes the context's off and gives the thread its own back. Runs on one
// thread nest whatever order their contexts run in, because each piece of
// work starts and ends within whatever ran it; so no order of suspension and
// resumption among coroutines mixes their contexts.
#ifndef NIMBREL_DETAIL_CONTEXT_RUN_H
#define NIMBREL_DETAIL_CONTEXT_RUN_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <nimbrel/detail/context_owner.h>
#include <nimbrel/detail/thread_context.h>
#include <nimbrel/detail/thread_levels.h>
#include <nimbrel/nimbrel.h>
#include <nimbrel/snapshot.h>

namespace Nimbrel::Detail {

// A mistake of the caller's that a debug build stops at, with its reason.
#if defined(NDEBUG)
inline constexpr bool kStopsAtMistakes = false;
#else
inline constexpr bool kStopsAtMistakes = true;
#endif

inline void StopInDebugUnless(bool holds, const char* mistake) noexcept {
    if (kStopsAtMistakes && !holds) {
        std::fprintf(stderr, "Nimbrel: %s\n", mistake);
        std::abort();
    }
}

// Work of a context that had to wait for the context's running piece to end,
// made by the executor layer, which says how it runs and how it is freed.
class DeferredWork {
public:
    DeferredWork(const DeferredWork&) = delete;
    DeferredWork& operator=(const DeferredWork&) = delete;

    void Run() { run(*this); }

    DeferredWork* next = nullptr;

protected:
    using RunFunction = void (*)(DeferredWork&);
    using FreeFunction = void (*)(DeferredWork*) noexcept;

    DeferredWork(RunFunction running, FreeFunction freeing) noexcept : run(running), free(freeing) {}
    ~DeferredWork() = default;

private:
    friend struct FreeDeferredWork;

    RunFunction run;
    FreeFunction free;
};

struct FreeDeferredWork {
    void operator()(DeferredWork* work) const noexcept { work->free(work); }
};
using DeferredWorkPtr = std::unique_ptr<DeferredWork, FreeDeferredWork>;

// Hands deferred work back to the executor it came from. Where that throws,
// the work is lost, as it is where an executor cannot take work at all.
class WorkPoster {
public:
    WorkPoster(const WorkPoster&) = delete;
    WorkPoster& operator=(const WorkPoster&) = delete;

    void Post(DeferredWorkPtr work) { post(*this, std::move(work)); }

protected:
    using PostFunction = void (*)(WorkPoster&, DeferredWorkPtr);
    using FreeFunction = void (*)(WorkPoster*) noexcept;

    WorkPoster(PostFunction posting, FreeFunction freeing) noexcept : post(posting), free(freeing) {}
    ~WorkPoster() = default;

private:
    friend struct FreeWorkPoster;

    PostFunction post;
    FreeFunction free;
};

struct FreeWorkPoster {
    void operator()(WorkPoster* poster) const noexcept { poster->free(poster); }
};
using WorkPosterPtr = std::unique_ptr<WorkPoster, FreeWorkPoster>;

// The context between pieces, and which piece runs it now. Pieces of one
// context run one at a time, as on a strand: a piece that would start while
// another runs on another thread (as when an Asio coroutine is resumed
// elsewhere before the piece that suspended it has ended) waits, without
// holding its thread, and is handed back to its executor once that one ends,
// to start from what that one changed.
class ContextCell {
public:
    explicit ContextCell(HandOffSnapshot start, WorkPosterPtr deferredPoster = nullptr)
        : kept(std::make_shared<const HandOffSnapshot>(std::move(start))),
          poster(std::move(deferredPoster)),
          id(NewContextId()) {}

    ContextCell(const ContextCell&) = delete;
    ContextCell& operator=(const ContextCell&) = delete;

    ~ContextCell() {
        for (DeferredWork* work = waiting; work != nullptr;) {
            const DeferredWorkPtr owned(work);
            work = work->next;
        }
    }

    std::uintptr_t Id() const noexcept { return id; }

    // Starts a piece, unless one runs: then keeps the work `defer` makes of
    // it for later and says so. Throws what `defer` throws, having kept
    // nothing.
    template <class Defer>
    bool BeginOrDefer(Defer defer) {
        const std::lock_guard<std::mutex> hold(lock);
        if (!running) {
            running = true;
            return true;
        }
        DeferredWorkPtr work = defer();
        work->next = waiting;
        waiting = work.release();
        return false;
    }

    // Starts a piece of a context whose pieces cannot overlap, as a
    // coroutine's own.
    void Begin() {
        const std::lock_guard<std::mutex> hold(lock);
        running = true;
    }

    std::shared_ptr<const HandOffSnapshot> Load() const {
        const std::lock_guard<std::mutex> hold(lock);
        return kept;
    }

    void Keep(std::shared_ptr<const HandOffSnapshot> changed) {
        const std::lock_guard<std::mutex> hold(lock);
        kept = std::move(changed);
    }

    // Ends the running piece, and hands what waited for it back, in the
    // order it came.
    void End() noexcept {
        DeferredWork* newestFirst = nullptr;
        {
            const std::lock_guard<std::mutex> hold(lock);
            running = false;
            newestFirst = std::exchange(waiting, nullptr);
        }
        DeferredWork* oldestFirst = nullptr;
        while (newestFirst != nullptr) {
            DeferredWork* const work = newestFirst;
            newestFirst = work->next;
            work->next = oldestFirst;
            oldestFirst = work;
        }
        while (oldestFirst != nullptr) {
            DeferredWorkPtr work(oldestFirst);
            oldestFirst = work->next;
            work->next = nullptr;
            try {
                poster->Post(std::move(work));
            } catch (...) {
            }
        }
    }

private:
    mutable std::mutex lock;
    std::shared_ptr<const HandOffSnapshot> kept;  // guarded by lock
    bool running = false;                         // guarded by lock
    DeferredWork* waiting = nullptr;              // guarded by lock; newest first
    const WorkPosterPtr poster;
    const std::uintptr_t id;
};

// One piece's run of a context on the calling thread, from construction to
// destruction, which must both happen on that thread; the cell's piece must
// have begun, unless the piece is part of one that runs on the thread now.
// Neither throws: where memory runs out putting the context on, the piece
// runs in an empty context and the cell keeps the context as it was; where it
// runs out taking the context off, the piece's changes are lost; where it
// runs out giving the thread its own back, the thread is left with an empty
// context.
class ContextRun final : public RunningContext {
public:
    explicit ContextRun(ContextCell& context) noexcept
        : RunningContext(context.Id(), RunningHere(), &CarryIn, &CaptureOf),
          cell(context),
          part(IsPartOfRunningPiece(context)) {
        if (part) {
            return;
        }
        try {
            entered = cell.Load();
            TakeValues(SnapshotAccess::Properties(threadsOwn), entered->Properties());
            TakeThreadLevels(SnapshotAccess::Path(threadsOwn), SnapshotAccess::Ends(threadsOwn));
        } catch (...) {
            threadsOwn = HandOffSnapshot();
            ownLost = true;
            RunEmpty();
            return;
        }
        try {
            PushLevels(entered->Path(), SnapshotAccess::Ends(*entered));
            PutValues(*entered);
        } catch (...) {
            RunEmpty();
            return;
        }
        SetRunningHere(this);
    }

    ~ContextRun() {
        if (part) {
            return;
        }
        StopInDebugUnless(ThisThreadNumber() == enteredOn,
                          "a coroutine's context left a thread it did not enter there: an await moved the "
                          "coroutine without passing through its promise's PromiseContext::Awaiting");
        SetRunningHere(Covered());
        if (!empty) {
            KeepChanges();
        }
        if (ownLost && entered) {
            LeaveEmptyOnThisThread(entered->Properties());
        }
        PutBackOnThisThread(threadsOwn);
        cell.End();
    }

    // Whether `context` runs on the calling thread now, innermost: work of
    // it that its running piece runs inline is part of that piece.
    static bool IsPartOfRunningPiece(const ContextCell& context) noexcept {
        const RunningContext* const running = RunningHere();
        return running != nullptr && running->Id() == context.Id();
    }

    ContextRun(const ContextRun&) = delete;
    ContextRun& operator=(const ContextRun&) = delete;

private:
    static void CarryIn(RunningContext& run, std::uint64_t key) { static_cast<ContextRun&>(run).Carry(key); }
    static HandOffSnapshot CaptureOf(const RunningContext& run) {
        return static_cast<const ContextRun&>(run).Capture();
    }

    void Carry(std::uint64_t key) {
        for (const auto& property : threadsOwn.Properties()) {
            if (property.first == key) {
                return;
            }
        }
        std::string own = ThreadContext::Map::Get(key);
        const bool hadOwn = !own.empty();
        SnapshotAccess::Properties(threadsOwn).Add(key, std::move(own));
        if (hadOwn) {
            ThreadContext::Map::Set(key, std::string());  // the key is there: nothing to allocate
        }
    }

    HandOffSnapshot Capture() const {
        HandOffSnapshot now;
        TakeValues(SnapshotAccess::Properties(now), threadsOwn.Properties());
        ReadThreadLevels(SnapshotAccess::Path(now), SnapshotAccess::Ends(now));
        return now;
    }

    // The context's values, set where they differ from the thread's own; a
    // key absent from both is left absent.
    void PutValues(const HandOffSnapshot& context) {
        const auto* own = threadsOwn.Properties().begin();
        for (const auto& property : context.Properties()) {
            if (property.second != own->second) {
                ThreadContext::Map::Set(property.first, property.second);
            }
            ++own;
        }
    }

    void RunEmpty() noexcept {
        LeaveEmptyOnThisThread(entered ? entered->Properties() : threadsOwn.Properties());
        empty = true;
        SetRunningHere(this);
    }

    void KeepChanges() noexcept {
        try {
            HandOffSnapshot now;
            TakeThreadLevelsPoppingFirst(SnapshotAccess::Path(now), SnapshotAccess::Ends(now));
            TakeValues(SnapshotAccess::Properties(now), threadsOwn.Properties());
            if (now != *entered) {
                cell.Keep(std::make_shared<const HandOffSnapshot>(std::move(now)));
            }
        } catch (...) {
        }
    }

    ContextCell& cell;
    const bool part;  // of a run of the same context that ran it inline
    const std::uintptr_t enteredOn = ThisThreadNumber();
    std::shared_ptr<const HandOffSnapshot> entered;  // the context as this piece found it
    HandOffSnapshot threadsOwn;  // the thread's levels, and its values under every key carried
    bool empty = false;          // the context could not be put on
    bool ownLost = false;        // nor the thread's own be taken off first
};

// The context that runs on the calling thread as it is now, or, where none
// runs, the thread's stack without properties.
inline HandOffSnapshot CaptureCurrentContext() {
    if (const RunningContext* const running = RunningHere()) {
        return running->Capturer()(*running);
    }
    return ContextSnapshot::CaptureToHandOff();
}

}  // namespace Nimbrel::Detail

#endif  // NIMBREL_DETAIL_CONTEXT_RUN_H
