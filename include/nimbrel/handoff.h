// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Context that follows the work to another thread, header-only over
// <nimbrel/nimbrel.h>. A worker takes over a caller's context for a block,
// and has its own back when the block is left, also by an exception:
//
//   auto context = Nimbrel::ContextSnapshot::CaptureToHandOff({kUserKey});
//   pool.post([context] {
//       const Nimbrel::AdoptedContext adopted(context);
//       ...   // Peek and Get(kUserKey) give what they gave the caller
//   });
//
// or, the same in one step, a task that carries its submitter's context:
//
//   pool.post(Nimbrel::Carrying([] { ... }, {kUserKey}));
//
// What is taken over is the thread stack and the thread properties under the
// snapshot's keys; the worker's other properties and its buffers stay its own,
// and the process-wide context is everyone's anyway.
#ifndef NIMBREL_HANDOFF_H
#define NIMBREL_HANDOFF_H

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <nimbrel/detail/context_owner.h>
#include <nimbrel/nimbrel.h>
#include <nimbrel/snapshot.h>

namespace Nimbrel {
namespace Detail {

// A thread's stack and its properties under some keys, ready to be put on the
// calling thread with nothing left to copy but what the library copies.
struct EstablishedContext {
    std::vector<std::string> levels;
    std::vector<std::pair<std::uint64_t, std::string>> properties;

    static EstablishedContext From(const ContextSnapshot& snapshot) {
        const auto& properties = snapshot.Properties();
        return EstablishedContext{snapshot.Levels(), {properties.begin(), properties.end()}};
    }

    // The calling thread's, under the keys of `snapshot`.
    static EstablishedContext OfThisThreadFor(const ContextSnapshot& snapshot) {
        EstablishedContext own{ContextSnapshot::CaptureToHandOff().Levels(), {}};
        own.properties.reserve(snapshot.Properties().size());
        for (const auto& property : snapshot.Properties()) {
            own.properties.emplace_back(property.first, ThreadContext::Map::Get(property.first));
        }
        return own;
    }

    // Replaces the calling thread's stack and these properties; throws what
    // Push and Set throw, having done part of it.
    void PutOnThisThread() const {
        ThreadContext::Stack::Clear();
        for (const std::string& level : levels) {
            ThreadContext::Stack::Push(level);
        }
        for (const auto& property : properties) {
            ThreadContext::Map::Set(property.first, property.second);
        }
    }

    // What is left where putting a context back failed: neither context, but
    // an empty stack and nothing under the keys. Allocates nothing where the
    // keys are present; an absent one reads as empty already.
    void LeaveEmptyOnThisThread() const noexcept {
        ThreadContext::Stack::Clear();
        for (const auto& property : properties) {
            try {
                ThreadContext::Map::Set(property.first, std::string());
            } catch (...) {
            }
        }
    }

    // Puts this context on the thread, or, where that fails, the thread's
    // context as `before` holds it, and throws.
    void PutOnThisThreadOr(const EstablishedContext& before) const {
        try {
            PutOnThisThread();
        } catch (...) {
            before.PutBackOnThisThread();
            throw;
        }
    }

    // Puts this context back on the thread, or the empty one where that fails.
    void PutBackOnThisThread() const noexcept {
        try {
            PutOnThisThread();
        } catch (...) {
            LeaveEmptyOnThisThread();
        }
    }
};

}  // namespace Detail

// For its life, the calling thread's stack and its properties under the
// snapshot's keys are those of the snapshot: Peek gives the snapshot's path,
// and a level pushed inside is numbered after the snapshot's levels. On
// destruction the thread has its own back as they were. Adoptions nest.
//
// Construction is whole or nothing: where it throws (std::bad_alloc, or what
// Push and Set throw), the thread's context is as it was, unless putting it
// back failed too, which leaves it empty as below. Throws
// std::invalid_argument for a snapshot taken by Capture, which lacks the
// levels. The destructor never throws; where putting the thread's own context
// back needs memory that cannot be had, the thread is left with an empty
// stack and empty properties under the keys, never with part of either.
// Ended on another thread than it was made on, it changes nothing there.
class AdoptedContext {
public:
    explicit AdoptedContext(const ContextSnapshot& snapshot)
        : owner(Detail::ContextOwner::Current()), own(OwnContextFor(snapshot)) {
        Detail::EstablishedContext::From(snapshot).PutOnThisThreadOr(own);
    }

    ~AdoptedContext() {
        if (owner.IsCurrent()) {
            own.PutBackOnThisThread();
        }
    }

    AdoptedContext(const AdoptedContext&) = delete;
    AdoptedContext& operator=(const AdoptedContext&) = delete;

private:
    static Detail::EstablishedContext OwnContextFor(const ContextSnapshot& snapshot) {
        if (!snapshot.CanBeHandedOff()) {
            throw std::invalid_argument("Nimbrel::AdoptedContext: the snapshot was taken by Capture, "
                                        "without its levels; take it by CaptureToHandOff");
        }
        return Detail::EstablishedContext::OfThisThreadFor(snapshot);
    }

    Detail::ContextOwner owner;
    Detail::EstablishedContext own;
};

// A callable that runs `task` in the context its maker had when it was made:
// each call adopts the snapshot for its duration.
template <class Task>
class CarryingTask {
public:
    CarryingTask(ContextSnapshot snapshot, Task task)
        : context(std::move(snapshot)), carried(std::move(task)) {}

    template <class... Arguments>
    decltype(auto) operator()(Arguments&&... arguments) {
        const AdoptedContext adopted(context);
        return std::invoke(carried, std::forward<Arguments>(arguments)...);
    }

    template <class... Arguments>
    decltype(auto) operator()(Arguments&&... arguments) const {
        const AdoptedContext adopted(context);
        return std::invoke(carried, std::forward<Arguments>(arguments)...);
    }

private:
    ContextSnapshot context;
    Task carried;
};

// `task`, to run in the calling thread's context: its stack, and its
// properties under `keys`, as they are now. Throws what CaptureToHandOff
// throws.
template <class Task>
CarryingTask<std::decay_t<Task>> Carrying(Task&& task, std::initializer_list<std::uint64_t> keys = {}) {
    return CarryingTask<std::decay_t<Task>>(ContextSnapshot::CaptureToHandOff(keys), std::forward<Task>(task));
}

}  // namespace Nimbrel

#endif  // NIMBREL_HANDOFF_H
