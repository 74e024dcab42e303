// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Taking a context off the calling thread and putting one on it: its stack,
// and its properties under a context's keys.
#ifndef NIMBREL_DETAIL_THREAD_CONTEXT_H
#define NIMBREL_DETAIL_THREAD_CONTEXT_H

#include <string>

#include <nimbrel/detail/taken_properties.h>
#include <nimbrel/detail/thread_levels.h>
#include <nimbrel/nimbrel.h>
#include <nimbrel/snapshot.h>

namespace Nimbrel::Detail {

// The calling thread's values under the keys of `keys`, in their order.
inline void TakeValues(TakenProperties& into, const TakenProperties& keys) {
    for (const auto& property : keys) {
        into.Add(property.first, ThreadContext::Map::Get(property.first));
    }
}

// The calling thread's stack, taken off it, and its values under the keys of
// `keys`, whole or not at all: throws std::bad_alloc with the thread as it
// was.
inline HandOffSnapshot TakeOwnContext(const TakenProperties& keys) {
    HandOffSnapshot own;
    TakeValues(SnapshotAccess::Properties(own), keys);
    TakeThreadLevels(SnapshotAccess::Path(own), SnapshotAccess::Ends(own));
    return own;
}

// Puts the context's levels on the calling thread's stack, which is empty,
// and its properties; throws what Push and Set throw, having done part of it.
inline void PutOnEmptyStack(const HandOffSnapshot& context) {
    PushLevels(context.Path(), SnapshotAccess::Ends(context));
    for (const auto& property : context.Properties()) {
        ThreadContext::Map::Set(property.first, property.second);
    }
}

// Replaces the calling thread's stack and the context's properties with the
// context's; throws what Push and Set throw, having done part of it.
inline void PutOnThisThread(const HandOffSnapshot& context) {
    ThreadContext::Stack::Clear();
    PutOnEmptyStack(context);
}

// What is left where putting a context back failed: neither context, but an
// empty stack and nothing under the keys. Allocates nothing where the keys
// are present; an absent one reads as empty already.
inline void LeaveEmptyOnThisThread(const TakenProperties& keys) noexcept {
    ThreadContext::Stack::Clear();
    for (const auto& property : keys) {
        try {
            ThreadContext::Map::Set(property.first, std::string());
        } catch (...) {
        }
    }
}

// Puts `own` back on the thread, or the empty context where that fails.
inline void PutBackOnThisThread(const HandOffSnapshot& own) noexcept {
    try {
        PutOnThisThread(own);
    } catch (...) {
        LeaveEmptyOnThisThread(own.Properties());
    }
}

// Puts `context` on the thread, whose stack is empty, or, where that fails,
// `own` back, and throws.
inline void PutOnEmptyStackOr(const HandOffSnapshot& context, const HandOffSnapshot& own) {
    try {
        PutOnEmptyStack(context);
    } catch (...) {
        PutBackOnThisThread(own);
        throw;
    }
}

}  // namespace Nimbrel::Detail

#endif  // NIMBREL_DETAIL_THREAD_CONTEXT_H
