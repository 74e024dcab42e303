/*
 * Blocks threads inside an allocation of one chosen size by way of the AllocControl hook. The
 * constructor arms the hook, a matching allocation reports itself and sleeps, and Release wakes
 * it. This state is shared by the whole process, so only one HeldAllocation may live at a time.
 */
#include "held_allocation.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "alloc_control.h"

namespace {

std::atomic<std::size_t> heldSize{0};
std::mutex mutex;
std::condition_variable changed;
bool held = false;
bool released = false;

void HoldMatching(std::size_t size) {
    if (size != heldSize.load(std::memory_order_acquire)) {
        return;
    }
    std::unique_lock<std::mutex> lock(mutex);
    held = true;
    changed.notify_all();
    changed.wait(lock, [] { return released; });
}

}  // namespace

HeldAllocation::HeldAllocation(std::size_t size) {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        held = false;
        released = false;
    }
    heldSize.store(size, std::memory_order_release);
    AllocControl::SetHook(&HoldMatching);
}

HeldAllocation::~HeldAllocation() {
    // Release comes first, since removing the hook would not wake a thread already waiting in it.
    Release();
    AllocControl::SetHook(nullptr);
    heldSize.store(0, std::memory_order_release);
}

void HeldAllocation::WaitUntilHeld() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [] { return held; });
}

void HeldAllocation::Release() {
    const std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
}
