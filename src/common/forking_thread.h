// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#ifndef NIMBREL_COMMON_FORKING_THREAD_H
#define NIMBREL_COMMON_FORKING_THREAD_H

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace Nimbrel {

// The thread that is forking the process, from the library's fork prepare
// handler to its parent or child handler; 0 otherwise. It holds every lock of
// the library all that time, and other modules' fork handlers may call the
// library on it then (in the child, before the locks are renewed): its
// operations go through without taking those locks again.
// Relaxed is enough: only the forking thread writes it, and every reader only
// compares it with its own id, so a thread sees either its own latest write
// or a value that is not its id.
extern std::atomic<std::uintptr_t> ForkingThread;

// Costs one relaxed load while no fork is under way.
inline bool OnForkingThread() noexcept {
    const std::uintptr_t forking = ForkingThread.load(std::memory_order_relaxed);
    return forking != 0 && forking == Platform::CurrentThreadId();
}

// Holds `lock` for its own lifetime, except on the forking thread during a
// fork, which holds every lock of the library already.
template <class Lock>
class LockUnlessForking {
public:
    explicit LockUnlessForking(Lock& target) : lock(target), locked(!OnForkingThread()) {
        if (locked) {
            lock.lock();
        }
    }
    ~LockUnlessForking() {
        if (locked) {
            lock.unlock();
        }
    }
    LockUnlessForking(const LockUnlessForking&) = delete;
    LockUnlessForking& operator=(const LockUnlessForking&) = delete;

private:
    Lock& lock;
    const bool locked;
};

}  // namespace Nimbrel

#endif  // NIMBREL_COMMON_FORKING_THREAD_H
