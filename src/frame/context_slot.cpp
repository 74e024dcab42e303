#include "frame/context_slot.h"

namespace Nimbrel {

std::atomic<Platform::SlotIndex> ContextSlot{Platform::kNoSlot};

void OpenContextSlot() noexcept { ContextSlot.store(Platform::SlotAlloc(), std::memory_order_relaxed); }

// Thread-end events already under way on other threads still find their
// records through the open slot while it is freed. A call that comes later
// reads null and stores nothing.
void CloseContextSlot() noexcept {
    Platform::SlotFree(ContextSlot.load(std::memory_order_relaxed));
    ContextSlot.store(Platform::kClosedSlot, std::memory_order_relaxed);
}

}  // namespace Nimbrel
