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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nimbrel/detail/context_owner.h>
#include <nimbrel/nimbrel.h>
#include <nimbrel/snapshot.h>

namespace Nimbrel {
namespace Detail {

// The keys of a snapshot's properties, as a range to capture again.
class KeysOf {
public:
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = std::uint64_t;
        using difference_type = std::ptrdiff_t;
        using pointer = const std::uint64_t*;
        using reference = std::uint64_t;

        explicit Iterator(const TakenProperties::value_type* property) noexcept : at(property) {}
        std::uint64_t operator*() const noexcept { return at->first; }
        Iterator& operator++() noexcept {
            ++at;
            return *this;
        }
        Iterator operator++(int) noexcept {
            const Iterator before = *this;
            ++at;
            return before;
        }
        bool operator==(const Iterator& other) const noexcept { return at == other.at; }
        bool operator!=(const Iterator& other) const noexcept { return at != other.at; }

    private:
        const TakenProperties::value_type* at;
    };

    explicit KeysOf(const ContextSnapshot& snapshot) noexcept : properties(snapshot.Properties()) {}
    Iterator begin() const noexcept { return Iterator(properties.begin()); }
    Iterator end() const noexcept { return Iterator(properties.end()); }

private:
    const TakenProperties& properties;
};

// The calling thread's stack and its properties under the keys of `like`.
inline ContextSnapshot OwnContextLike(const ContextSnapshot& like) {
    return ContextSnapshot::CaptureToHandOff(KeysOf(like));
}

// Replaces the calling thread's stack and the snapshot's properties with
// the snapshot's; throws what Push and Set throw, having done part of it.
inline void PutOnThisThread(const ContextSnapshot& context) {
    ThreadContext::Stack::Clear();
    std::string level;
    context.VisitLevels([&level](std::string_view text) {
        level.assign(text.data(), text.size());
        ThreadContext::Stack::Push(level);
    });
    for (const auto& property : context.Properties()) {
        ThreadContext::Map::Set(property.first, property.second);
    }
}

// What is left where putting a context back failed: neither context, but an
// empty stack and nothing under the keys. Allocates nothing where the keys
// are present; an absent one reads as empty already.
inline void LeaveEmptyOnThisThread(const ContextSnapshot& context) noexcept {
    ThreadContext::Stack::Clear();
    for (const auto& property : context.Properties()) {
        try {
            ThreadContext::Map::Set(property.first, std::string());
        } catch (...) {
        }
    }
}

// Puts `own` back on the thread, or the empty context where that fails.
inline void PutBackOnThisThread(const ContextSnapshot& own) noexcept {
    try {
        PutOnThisThread(own);
    } catch (...) {
        LeaveEmptyOnThisThread(own);
    }
}

// Puts `context` on the thread, or, where that fails, `own` back, and
// throws.
inline void PutOnThisThreadOr(const ContextSnapshot& context, const ContextSnapshot& own) {
    try {
        PutOnThisThread(context);
    } catch (...) {
        PutBackOnThisThread(own);
        throw;
    }
}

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
        Detail::PutOnThisThreadOr(snapshot, own);
    }

    ~AdoptedContext() {
        if (owner.IsCurrent()) {
            Detail::PutBackOnThisThread(own);
        }
    }

    AdoptedContext(const AdoptedContext&) = delete;
    AdoptedContext& operator=(const AdoptedContext&) = delete;

private:
    static ContextSnapshot OwnContextFor(const ContextSnapshot& snapshot) {
        if (!snapshot.CanBeHandedOff()) {
            throw std::invalid_argument(
                "Nimbrel::AdoptedContext: the snapshot was taken by Capture, "
                "without its levels; take it by CaptureToHandOff");
        }
        return Detail::OwnContextLike(snapshot);
    }

    Detail::ContextOwner owner;
    ContextSnapshot own;  // the thread's, under the snapshot's keys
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
    return CarryingTask<std::decay_t<Task>>(ContextSnapshot::CaptureToHandOff(keys),
                                            std::forward<Task>(task));
}

}  // namespace Nimbrel

#endif  // NIMBREL_HANDOFF_H
