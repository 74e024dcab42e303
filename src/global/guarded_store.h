// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#ifndef NIMBREL_GLOBAL_GUARDED_STORE_H
#define NIMBREL_GLOBAL_GUARDED_STORE_H

#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "common/forking_thread.h"
#include "platform/platform.h"

namespace Nimbrel {

// A process-wide container with the recursive lock that guards it. Built once
// at load; closed once at unload, which frees the container and leaves the
// store itself, lock included, in place for good (it lives in a
// NeverDestroyed): a call that comes later, from a thread still running while
// the process ends, finds a closed store and no freed memory.
template <class ContainerType>
class GuardedStore {
public:
    GuardedStore() : container(std::make_unique<ContainerType>()) {}

    GuardedStore(const GuardedStore&) = delete;
    GuardedStore& operator=(const GuardedStore&) = delete;

    // Frees the container under the lock, so that an operation still in
    // progress on another thread finishes first. A holder that never lets go
    // (a thread held inside an operation while the process exits) would hang
    // the exit for ever, so after a grace period the container is left to the
    // process's end instead, and the store stays open.
    void Close() noexcept {
        const auto deadline = std::chrono::steady_clock::now() + kTeardownGrace;
        while (!lock.try_lock()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        container.reset();
        lock.unlock();
    }

    // Where no call can come after the close: the lock goes too, with what
    // the platform holds for it, unless a holder kept the store open. The
    // store is not used again.
    void DestroyLock() noexcept {
        if (!container) {
            Platform::ReleaseLock(lock);
            lock.~recursive_mutex();
        }
    }

    // Around fork(): the forking thread holds the lock across it, so that the
    // child's copy of the container is not caught half-changed. In the child
    // the lock is made anew, as its holder there has another thread id (an
    // unlock by it would not take) and no other thread exists.
    void LockForFork() noexcept { lock.lock(); }
    void UnlockAfterFork() noexcept { lock.unlock(); }
    void ResetAfterFork() noexcept { new (&lock) std::recursive_mutex(); }

    std::unique_ptr<ContainerType> container;  // guarded by lock; null once closed
    std::recursive_mutex lock;

private:
    static constexpr std::chrono::milliseconds kTeardownGrace{1000};
};

// Holds a store's lock for the whole of one operation, including the copying
// of what it returns, and releases it on every way out. On the forking thread
// during a fork the lock is already held (and in the child, before it is
// renewed, held under the parent's thread id), so it is not taken again.
template <class ContainerType>
class StoreAccess {
public:
    explicit StoreAccess(GuardedStore<ContainerType>& target) : guard(target.lock), store(target) {}

    // Null once the store is closed: reads then find nothing, and changes
    // have nowhere to go.
    ContainerType* Container() const noexcept { return store.container.get(); }

private:
    LockUnlessForking<std::recursive_mutex> guard;
    GuardedStore<ContainerType>& store;
};

}  // namespace Nimbrel

#endif  // NIMBREL_GLOBAL_GUARDED_STORE_H
