// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include "frame/context_slot.h"

#include "frame/tls_context.h"

namespace Nimbrel {

std::atomic<Platform::SlotIndex> ContextSlot{Platform::kNoSlot};

namespace {

// Set when unloading begins; from then on no record is made.
std::atomic<bool> slotClosing{false};

}  // namespace

// Relaxed: the loader's own locking orders the load before any operation.
void OpenContextSlot() noexcept { ContextSlot.store(Platform::SlotAlloc(), std::memory_order_relaxed); }

// Also while the library unloads, which waits for a thread end that has
// begun.
void EndThreadContext() noexcept { TLSContext::EndCurrent(); }

// Thread ends still running find their records through the index: it is
// withdrawn only once they are done. It is withdrawn before the slot is
// freed, so that a thread still calling while the process ends reads null
// rather than a value of a slot that may be given out again. One that read
// the index just before may see the platform drop its value; its record is
// still held in the list of live records.
void CloseContextSlot() noexcept {
    slotClosing.store(true, std::memory_order_seq_cst);
    const Platform::SlotIndex slot = ContextSlot.load(std::memory_order_relaxed);
    Platform::SlotStopThreadEnds(slot);
    // Release: a thread that reads the closed index also sees the flag.
    ContextSlot.store(Platform::kClosedSlot, std::memory_order_release);
    Platform::SlotFree(slot);
}

bool ContextSlotClosing() noexcept { return slotClosing.load(std::memory_order_seq_cst); }

}  // namespace Nimbrel
