// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Context that follows the work to another thread, header-only over
// <nimbrel/nimbrel.h>. A worker takes over a caller's context for a block,
// and has its own back when the block is left, also by an exception:
//
//   auto context = Nimbrel::ContextSnapshot::CaptureToHandOff({kUserKey});
//   asio::post(pool, [context] {
//       const Nimbrel::AdoptedContext adopted(context);
//       ...   // Peek and Get(kUserKey) give what they gave the caller
//   });
//
// or, the same in one step, a task that carries its submitter's context:
//
//   asio::post(pool, Nimbrel::Carrying([] { ... }, {kUserKey}));
//
// What is taken over is the thread stack and the thread properties under the
// snapshot's keys; the worker's other properties and its buffers stay its own,
// and the process-wide context is everyone's anyway. A coroutine or an
// executor's work that should keep a context at every step takes it through
// <nimbrel/asio.h> or <nimbrel/coroutine.h> instead.
#ifndef NIMBREL_HANDOFF_H
#define NIMBREL_HANDOFF_H

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include <nimbrel/detail/context_owner.h>
#include <nimbrel/detail/thread_context.h>
#include <nimbrel/snapshot.h>

namespace Nimbrel {
namespace Detail {

// Found where a ContextSnapshot is passed for a HandOffSnapshot, to say why.
template <class Snapshot>
using IfWithoutLevels = std::enable_if_t<std::is_same_v<std::decay_t<Snapshot>, ContextSnapshot>, int>;

template <class Snapshot>
inline constexpr bool kWithoutLevels = std::is_same_v<std::decay_t<Snapshot>, ContextSnapshot>;

}  // namespace Detail

// For its life, the calling thread's stack and its properties under the
// snapshot's keys are those of the snapshot: Peek gives the snapshot's path,
// a level pushed inside is numbered after the snapshot's levels, and popping
// gives each of the snapshot's levels back as it was. On destruction the
// thread has its own back exactly as it was. Adoptions on one thread must
// nest, as guards do: each gives back what it replaced.
//
// Construction is whole or nothing: where it throws (std::bad_alloc, or what
// Push and Set throw), the thread's context is as it was, unless putting it
// back failed too, which leaves it empty as below. The destructor never
// throws; where putting the thread's own context back needs memory that
// cannot be had, the thread is left with an empty stack and empty properties
// under the keys, never with part of either. Ended on another thread than it
// was made on, it changes nothing there. Made in a coroutine whose context
// follows it, it belongs to that context (<nimbrel/asio.h>,
// <nimbrel/coroutine.h>), which carries the snapshot's keys from then on.
class AdoptedContext {
public:
    explicit AdoptedContext(const HandOffSnapshot& snapshot)
        : owner(Detail::ContextOwner::Current()), own(OwnContextFor(snapshot)) {
        Detail::PutOnEmptyStackOr(snapshot, own);
    }

    // A ContextSnapshot lacks the levels that a hand-off puts on the thread.
    template <class Snapshot, Detail::IfWithoutLevels<Snapshot> = 0>
    explicit AdoptedContext(const Snapshot&) : owner(Detail::ContextOwner::Current()) {
        static_assert(!Detail::kWithoutLevels<Snapshot>,
                      "a ContextSnapshot cannot be handed off: take it by ContextSnapshot::CaptureToHandOff");
    }

    ~AdoptedContext() {
        if (owner.IsCurrent()) {
            Detail::PutBackOnThisThread(own);
        }
    }

    AdoptedContext(const AdoptedContext&) = delete;
    AdoptedContext& operator=(const AdoptedContext&) = delete;

private:
    static HandOffSnapshot OwnContextFor(const HandOffSnapshot& snapshot) {
        for (const auto& property : snapshot.Properties()) {
            Detail::CarryInRunningContext(property.first);
        }
        return Detail::TakeOwnContext(snapshot.Properties());
    }

    Detail::ContextOwner owner;
    HandOffSnapshot own;  // the thread's, under the snapshot's keys
};

// A callable that runs `task` in the context its maker had when it was made:
// each call adopts the snapshot for its duration.
template <class Task>
class CarryingTask {
public:
    CarryingTask(HandOffSnapshot snapshot, Task task)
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
    HandOffSnapshot context;
    Task carried;
};

// `task`, to run in the calling thread's context: its stack, and its
// properties under `keys`, as they are now. Throws what CaptureToHandOff
// throws.
template <class Task>
CarryingTask<std::decay_t<Task>> Carrying(Task&& task, std::initializer_list<std::uint64_t> keys = {}) {
    return CarryingTask<std::decay_t<Task>>(ContextSnapshot::CaptureToHandOff(keys),
                                            std::forward<Task>(task));
}

}  // namespace Nimbrel

#endif  // NIMBREL_HANDOFF_H
