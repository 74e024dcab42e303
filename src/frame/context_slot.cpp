#include "frame/context_slot.h"

#include <chrono>
#include <thread>

#include "frame/tls_context.h"

namespace Nimbrel {

std::atomic<Platform::SlotIndex> ContextSlot{Platform::kNoSlot};

namespace {

// Set when unloading begins; from then on no record is made or destroyed.
// Sequentially consistent, with the count of thread ends under way on Linux:
// either an unload sees a thread end counted and waits for it, or the thread
// end sees the flag and leaves its record alone.
std::atomic<bool> slotClosing{false};

// A moment for a call that read the index just before it was withdrawn to
// finish its read of the slot.
constexpr std::chrono::microseconds kSlotReadGrace{100};

}  // namespace

// Relaxed: the loader's own locking orders the load before any operation.
void OpenContextSlot() noexcept { ContextSlot.store(Platform::SlotAlloc(), std::memory_order_relaxed); }

// A thread that ends while the library unloads keeps its record, as threads
// still running at unload do.
void EndThreadContext() noexcept {
    if (!slotClosing.load(std::memory_order_seq_cst)) {
        TLSContext::EndCurrent();
    }
}

// The index is withdrawn before the slot is freed, so that a thread still
// calling while the process ends neither reads nor disturbs a value that the
// platform holds for it (reading a freed slot may clear the value, and the
// record would then look leaked).
void CloseContextSlot() noexcept {
    slotClosing.store(true, std::memory_order_seq_cst);
    // Release: a thread that reads the closed index also sees the flag.
    const Platform::SlotIndex slot = ContextSlot.exchange(Platform::kClosedSlot, std::memory_order_release);
    const auto readsDone = std::chrono::steady_clock::now() + kSlotReadGrace;
    while (std::chrono::steady_clock::now() < readsDone) {
        std::this_thread::yield();
    }
    Platform::SlotFree(slot);
}

bool ContextSlotClosing() noexcept { return slotClosing.load(std::memory_order_seq_cst); }

}  // namespace Nimbrel
