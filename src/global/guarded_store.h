#ifndef NIMBREL_GLOBAL_GUARDED_STORE_H
#define NIMBREL_GLOBAL_GUARDED_STORE_H

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

namespace Nimbrel {

// A process-wide container with the recursive lock that guards it. Built once
// at load and torn down once at unload; nothing else makes or replaces the
// container.
template <class ContainerType>
class GuardedStore {
public:
    GuardedStore() : container(std::make_unique<ContainerType>()) {}

    GuardedStore(const GuardedStore&) = delete;
    GuardedStore& operator=(const GuardedStore&) = delete;

    // Waits for an operation still in progress on another thread before the
    // container goes. A holder that never lets go (a thread the platform ended
    // inside an operation, as a process exit does) would hang the exit for
    // ever, so after a grace period the container is left to the process's end.
    virtual ~GuardedStore() {
        const auto deadline = std::chrono::steady_clock::now() + kTeardownGrace;
        while (!lock.try_lock()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                static_cast<void>(container.release());  // the holder may still be using it
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        container.reset();
        lock.unlock();
    }

    std::unique_ptr<ContainerType> container;  // guarded by lock
    std::recursive_mutex lock;

private:
    static constexpr std::chrono::milliseconds kTeardownGrace{1000};
};

// Holds a store's lock for the whole of one operation, including the copying
// of what it returns, and releases it on every way out.
template <class ContainerType>
class StoreAccess {
public:
    explicit StoreAccess(GuardedStore<ContainerType>& target) : guard(target.lock), store(target) {}

    ContainerType& Container() const noexcept { return *store.container; }

private:
    std::lock_guard<std::recursive_mutex> guard;
    GuardedStore<ContainerType>& store;
};

}  // namespace Nimbrel

#endif  // NIMBREL_GLOBAL_GUARDED_STORE_H
