// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include "frame/late_buffers.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <utility>

#include "frame/context_slot.h"
#include "frame/ended_mark.h"
#include "platform/platform.h"

namespace Nimbrel {
namespace {

// A thread keeps its set while it lives, and a set whose thread has gone is
// given to the next thread that needs one. Static, so that a late call allocates
// nothing: the pool is kLateSets x 33 KiB of address space.
struct LateSet {
    // The system's id of the thread that holds the set, 0 while never held,
    // with kHandingOn added while a taker checks that no new thread has the
    // gone holder's id. Taken with a compare-exchange, so that one taker
    // wins. A holder that has gone runs no more code: the system call that
    // tells so orders its last writes before the next holder's.
    std::atomic<std::uintptr_t> holder{0};
    // When it was taken, counted in takings: relaxed. A word, atomic without a
    // lock on every target; where it comes round, only the order in which
    // gone holders are asked after is off for a while.
    std::atomic<std::uintptr_t> taken{0};
    LateBuffers buffers{};  // used by the holder alone
};

// Above every system id: Linux ids are below 2^22 and Windows ids are 32 bits.
constexpr std::uintptr_t kHandingOn = std::uintptr_t{1} << (sizeof(std::uintptr_t) * 8 - 1);

constexpr auto kLateSets = static_cast<int>(Platform::kLateSetCount);
// Built at compile time, all zero, so that loading writes none of it: a page
// of the pool takes memory only once a late thread writes there.
constinit LateSet lateSets[kLateSets];
constinit LateBuffers spareLateBuffers{};
constinit std::atomic<std::uintptr_t> lateTakings{0};

LateBuffers& Take(LateSet& set) noexcept {
    set.taken.store(lateTakings.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    set.buffers.message[0] = '\0';
    set.buffers.layout[0] = '\0';
    set.buffers.internal[0] = '\0';
    return set.buffers;
}

bool HeldByAGoneThread(std::uintptr_t holder) noexcept {
    return holder != 0 && (holder & kHandingOn) == 0 && Platform::SystemThreadGone(holder);
}

// Of the sets whose threads have gone, the one taken longest ago, which is
// also the one most likely to have been seen gone by everyone (joined, say).
// Sets are asked after oldest first, so that finding one mostly costs one
// question to the system.
LateSet* OldestSetOfAGoneThread() noexcept {
    std::array<std::pair<std::uintptr_t, LateSet*>, kLateSets> byAge;
    for (int i = 0; i < kLateSets; ++i) {
        byAge[static_cast<std::size_t>(i)] = {lateSets[i].taken.load(std::memory_order_relaxed),
                                              &lateSets[i]};
    }
    std::sort(byAge.begin(), byAge.end());
    for (const auto& [taken, set] : byAge) {
        if (HeldByAGoneThread(set->holder.load(std::memory_order_relaxed))) {
            return set;
        }
    }
    return nullptr;
}

// A gone holder's id may be given to a new thread at any time, and a thread
// that goes by its id alone (once the slot is closing) then takes the set
// for its own. So the set is first marked as being handed on, which no
// thread takes for its own and no other taker takes over, and only then is
// the id asked after again: a thread that has it now may hold the set, and
// gets it back; one that gets it later finds the set marked.
bool HandOn(LateSet& set, std::uintptr_t self) noexcept {
    const std::uintptr_t goneHolder = set.holder.load(std::memory_order_relaxed);
    std::uintptr_t expected = goneHolder;
    if (!HeldByAGoneThread(goneHolder) ||
        !set.holder.compare_exchange_strong(expected, self | kHandingOn, std::memory_order_acquire)) {
        return false;
    }
    if (!Platform::SystemThreadGone(goneHolder)) {
        set.holder.store(goneHolder, std::memory_order_release);
        return false;
    }
    set.holder.store(self, std::memory_order_relaxed);  // only this thread reads its own mark
    return true;
}

// A free set, or one that a gone thread held, won for `self`; null if none.
LateSet* WinASet(std::uintptr_t self) noexcept {
    for (LateSet& set : lateSets) {
        std::uintptr_t expected = 0;
        if (set.holder.load(std::memory_order_relaxed) == 0 &&
            set.holder.compare_exchange_strong(expected, self, std::memory_order_acquire)) {
            return &set;
        }
    }
    while (LateSet* gone = OldestSetOfAGoneThread()) {
        if (HandOn(*gone, self)) {
            return gone;
        }
    }
    return nullptr;
}

}  // namespace

// A thread whose end has run keeps its set's number in its slot, in its
// ended mark, so it finds its set by that: a new thread that the system
// gives its id to cannot. Once the slot is closing, the system's id is all
// there is to go by.
LateBuffers& LateBuffersOfThisThread() noexcept {
    const Platform::SlotIndex slot = ContextSlot.load(std::memory_order_relaxed);
    const auto mark = reinterpret_cast<std::uintptr_t>(Platform::SlotGet(slot));
    const bool ended = EndedMark::IsCurrent(mark);
    if (ended && EndedMark::HasSet(mark)) {
        return lateSets[EndedMark::Set(mark)].buffers;
    }
    const std::uintptr_t self = Platform::CurrentSystemThreadId();
    if (!ended) {
        for (LateSet& set : lateSets) {
            if (set.holder.load(std::memory_order_acquire) == self) {
                return set.buffers;
            }
        }
    }
    LateSet* const won = WinASet(self);
    if (won == nullptr) {
        return spareLateBuffers;
    }
    if (ended) {
        const auto number = static_cast<std::uintptr_t>(won - lateSets);
        // Not an address: a mark.
        const std::uintptr_t mark = EndedMark::Make(true, number);
        Platform::SlotSet(slot, reinterpret_cast<void*>(mark));  // NOLINT(performance-no-int-to-ptr)
    }
    return Take(*won);
}

void RenewLateSetsInChild(std::uintptr_t parentSystemId) noexcept {
    const std::uintptr_t self = Platform::CurrentSystemThreadId();
    for (LateSet& set : lateSets) {
        const std::uintptr_t holder = set.holder.load(std::memory_order_relaxed);
        if (holder == parentSystemId) {
            set.holder.store(self, std::memory_order_relaxed);
        } else if (holder != 0) {
            set.holder.store(0, std::memory_order_relaxed);
        }
    }
}

}  // namespace Nimbrel
