// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Scope guards over <nimbrel/nimbrel.h>, header-only: a context level or a
// thread property that lasts exactly as long as a block, so that an early
// return or an exception never leaves the stack one level too deep.
//
//   void Handle(const Request& request) {
//       const Nimbrel::ScopedThreadLevel level("request " + request.id);
//       const Nimbrel::ScopedThreadProperty user(kUserKey, request.user);
//       ...  // every log line here carries the level and the user
//   }        // both undone here, also when an exception leaves the block
//
// Guards must nest: each undoes the level or the value that is on top when it
// goes. A guard whose construction throws has changed nothing. Destructors
// never throw: what cannot be undone is left as it is. A thread guard undoes
// its change only where it made it: ended on another thread, it changes
// nothing there. Made in a coroutine or a piece of work whose context
// follows it (<nimbrel/asio.h>, <nimbrel/coroutine.h>), a guard belongs to
// that context: it undoes its change there, on whichever thread the context
// then runs, and never touches a thread's own values.
#ifndef NIMBREL_SCOPE_H
#define NIMBREL_SCOPE_H

#include <cstdint>
#include <string>

#include <nimbrel/detail/context_owner.h>
#include <nimbrel/nimbrel.h>

namespace Nimbrel {

// A level of the calling thread's context stack, pushed on construction and
// popped on destruction.
class ScopedThreadLevel {
public:
    explicit ScopedThreadLevel(const std::string& text) : owner(Detail::ContextOwner::Current()) {
        ThreadContext::Stack::Push(text);
    }
    ~ScopedThreadLevel() {
        if (owner.IsCurrent()) {
            ThreadContext::Stack::Pop();  // cannot fail
        }
    }

    ScopedThreadLevel(const ScopedThreadLevel&) = delete;
    ScopedThreadLevel& operator=(const ScopedThreadLevel&) = delete;

private:
    Detail::ContextOwner owner;
};

// A level of the process-wide context stack. The stack is shared: the level
// popped on destruction is whatever is on top then, so other threads' levels
// must nest within it too.
class ScopedGlobalLevel {
public:
    explicit ScopedGlobalLevel(const std::string& text) { GlobalContext::Stack::Push(text); }
    // A lock that cannot be taken leaves the level in place.
    ~ScopedGlobalLevel() {
        try {
            GlobalContext::Stack::Pop();
        } catch (...) {
        }
    }

    ScopedGlobalLevel(const ScopedGlobalLevel&) = delete;
    ScopedGlobalLevel& operator=(const ScopedGlobalLevel&) = delete;
};

// A thread property set for the life of the guard; the previous value comes
// back on destruction. A key that had no value is left with an empty one,
// which reads as absent. Made in a context that follows a coroutine, it makes
// the key part of that context, empty until the guard sets it, whatever keys
// the context was started with; the thread's own value under the key is kept
// aside while the context runs there.
class ScopedThreadProperty {
public:
    ScopedThreadProperty(std::uint64_t key, const std::string& value)
        : owner(Detail::ContextOwner::Current()), heldKey(key), previous(ValueInContext(key)) {
        ThreadContext::Map::Set(key, value);
    }
    // Putting the previous value back may need memory; without it the value
    // set by the guard stays.
    ~ScopedThreadProperty() {
        if (!owner.IsCurrent()) {
            return;
        }
        try {
            ThreadContext::Map::Set(heldKey, previous);
        } catch (...) {
        }
    }

    ScopedThreadProperty(const ScopedThreadProperty&) = delete;
    ScopedThreadProperty& operator=(const ScopedThreadProperty&) = delete;

private:
    static std::string ValueInContext(std::uint64_t key) {
        Detail::CarryInRunningContext(key);
        return ThreadContext::Map::Get(key);
    }

    Detail::ContextOwner owner;
    std::uint64_t heldKey;
    std::string previous;
};

}  // namespace Nimbrel

#endif  // NIMBREL_SCOPE_H
