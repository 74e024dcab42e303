// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include "frame/late_buffers.h"

#include <atomic>

#include "frame/context_slot.h"
#include "frame/ended_mark.h"
#include "platform/platform.h"

namespace Nimbrel {
namespace {

// A thread keeps its set while it lives, and a set whose thread has gone is
// given to the next thread that needs one: the platform's hold on the set
// says which, and ends with its thread. Static, so that a late call
// allocates nothing: the pool is kLateSets x 33 KiB of address space.
struct LateSet {
    // The system's id of the thread that last won the set: where a thread
    // that goes by its id alone looks first for its own. Only a hint, which
    // the hold confirms: ids come back.
    std::atomic<std::uintptr_t> winnerId{0};
    LateBuffers buffers{};  // used by the holder alone
};

constexpr auto kLateSets = static_cast<int>(Platform::kLateSetCount);
// Built at compile time, all zero, so that loading writes none of it: a page
// of the pool takes memory only once a late thread writes there.
constinit LateSet lateSets[kLateSets];
constinit LateBuffers spareLateBuffers{};

LateBuffers& Take(LateSet& set, std::uintptr_t self) noexcept {
    set.winnerId.store(self, std::memory_order_relaxed);
    set.buffers.message[0] = '\0';
    set.buffers.layout[0] = '\0';
    set.buffers.internal[0] = '\0';
    return set.buffers;
}

std::uintptr_t NumberOf(const LateSet& set) noexcept { return static_cast<std::uintptr_t>(&set - lateSets); }

// The set that the calling thread holds, found by its id; or one that a gone
// thread of the same id held, which it now holds, read as fresh.
LateBuffers* OwnSet(std::uintptr_t self) noexcept {
    for (LateSet& set : lateSets) {
        if (set.winnerId.load(std::memory_order_relaxed) == self) {
            switch (Platform::HoldLateSet(NumberOf(set))) {
            case Platform::LateHold::kHeldByCaller: return &set.buffers;
            case Platform::LateHold::kWon: return &Take(set, self);
            case Platform::LateHold::kHeldByAnother: break;
            }
        }
    }
    return nullptr;
}

// A free set, or one that a gone thread held, now held by the caller; null
// if none. A set that the caller holds already, won in another copy of the
// library that shares the holds, is nobody else's either.
LateSet* WinASet() noexcept {
    for (LateSet& set : lateSets) {
        if (Platform::HoldLateSet(NumberOf(set)) != Platform::LateHold::kHeldByAnother) {
            return &set;
        }
    }
    return nullptr;
}

}  // namespace

// A thread whose end has run keeps its set's number in its slot, in its
// ended mark, so it finds its set by that: a new thread that the system
// gives its id to cannot. Once the slot is closing, the system's id is all
// there is to go by, and the hold tells whether the set is still its own.
LateBuffers& LateBuffersOfThisThread() noexcept {
    const Platform::SlotIndex slot = ContextSlot.load(std::memory_order_relaxed);
    const auto mark = reinterpret_cast<std::uintptr_t>(Platform::SlotGet(slot));
    const bool ended = EndedMark::Is(mark);
    if (ended && EndedMark::HasSet(mark)) {
        return lateSets[EndedMark::Set(mark)].buffers;
    }
    const std::uintptr_t self = Platform::CurrentSystemThreadId();
    if (!ended) {
        if (LateBuffers* own = OwnSet(self)) {
            return *own;
        }
    }
    LateSet* const won = WinASet();
    if (won == nullptr) {
        return spareLateBuffers;
    }
    if (ended) {
        // Not an address: a mark.
        const std::uintptr_t newMark = EndedMark::Make(true, NumberOf(*won));
        Platform::SlotSet(slot, reinterpret_cast<void*>(newMark));  // NOLINT(performance-no-int-to-ptr)
    }
    return Take(*won, self);
}

// Nobody holds a set in the child: the forking thread takes its own back,
// before any other thread can start.
void RenewLateSetsInChild(std::uintptr_t parentSystemId) noexcept {
    const std::uintptr_t self = Platform::CurrentSystemThreadId();
    for (LateSet& set : lateSets) {
        if (set.winnerId.load(std::memory_order_relaxed) != parentSystemId) {
            set.winnerId.store(0, std::memory_order_relaxed);
        } else if (Platform::HoldLateSet(NumberOf(set)) != Platform::LateHold::kHeldByAnother) {
            set.winnerId.store(self, std::memory_order_relaxed);
        }
    }
}

}  // namespace Nimbrel
