// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include "frame/live_records.h"

#include <atomic>
#include <cstdint>
#include <utility>

#include "common/forking_thread.h"
#include "frame/tls_context.h"
#include "platform/platform.h"
#if defined(NIMBREL_FAULT_HOLD_IN_LIST_LOCK)
# include "platform/test_gate.h"
#endif

namespace Nimbrel {
namespace {

// A lock that needs no destruction and nothing from the platform to be made,
// so it stays usable at the process's end and after fork. A taker that finds
// it held gives its CPU up rather than spin: a thread end held up inside it
// must be let run by an unloading thread of any priority. Acquire on taking
// and release on letting go order the lists' changes inside the lock
// against those of the previous holder.
class ListLock {
public:
    void lock() noexcept {
        std::uint32_t seen = kFree;
        if (state.compare_exchange_strong(seen, kTaken, std::memory_order_acquire)) {
            return;
        }
        // From here on it is marked as waited for, so that its holder wakes
        // a sleeper when it lets go.
        while (state.exchange(kWaitedFor, std::memory_order_acquire) != kFree) {
            Platform::WaitWhileEquals(state, kWaitedFor);
        }
    }
    void unlock() noexcept {
        if (state.exchange(kFree, std::memory_order_release) == kWaitedFor) {
            Platform::WakeOneWaiter(state);
        }
    }

private:
    static constexpr std::uint32_t kFree = 0;
    static constexpr std::uint32_t kTaken = 1;
    static constexpr std::uint32_t kWaitedFor = 2;  // taken, and another may sleep on it
    std::atomic<std::uint32_t> state{kFree};
};

ListLock listLock;
TLSContext* firstLive = nullptr;
// Linked through nextLive alone. Changed under the lock; atomic, so that
// RecordsRetired may read it without.
std::atomic<TLSContext*> firstRetired{nullptr};
// Records that fork children took from threads they do not have, linked
// through nextLive: still reachable, so that a leak checker does not report
// them, and never walked, as their containers may be half changed.
TLSContext* forkOrphans = nullptr;

// The forking thread holds the list's lock through a fork, and another
// module's fork handler may make a record on it meanwhile.
using ListChange = LockUnlessForking<ListLock>;

#if defined(NIMBREL_FAULT_HOLD_IN_LIST_LOCK)
// A test build: a record being listed waits inside the list's lock while the
// test program's gate of this name is closed.
Platform::TestGate* const testGate = Platform::FindTestGate("NimbrelTestListLockGate");

void HoldInsideTheLock() { Platform::WaitAtTestGate(testGate); }
#else
void HoldInsideTheLock() {}
#endif

// Under the list's lock.
void Unlink(TLSContext& record) noexcept {
    if (record.previousLive != nullptr) {
        record.previousLive->nextLive = record.nextLive;
    } else {
        firstLive = record.nextLive;
    }
    if (record.nextLive != nullptr) {
        record.nextLive->previousLive = record.previousLive;
    }
}

}  // namespace

void AddLiveRecord(TLSContext& record) noexcept {
    const ListChange change(listLock);
    HoldInsideTheLock();
    record.previousLive = nullptr;
    record.nextLive = firstLive;
    if (firstLive != nullptr) {
        firstLive->previousLive = &record;
    }
    firstLive = &record;
}

void RemoveLiveRecord(TLSContext& record) noexcept {
    const ListChange change(listLock);
    Unlink(record);
}

void RetireLiveRecord(TLSContext& record) noexcept {
    const ListChange change(listLock);
    Unlink(record);
    record.previousLive = nullptr;
    record.nextLive = firstRetired.load(std::memory_order_relaxed);
    firstRetired.store(&record, std::memory_order_relaxed);
}

TLSContext* TakeLiveRecords() noexcept {
    const ListChange change(listLock);
    return std::exchange(firstLive, nullptr);
}

TLSContext* TakeRetiredRecords() noexcept {
    const ListChange change(listLock);
    return firstRetired.exchange(nullptr, std::memory_order_relaxed);
}

bool RecordsRetired() noexcept { return firstRetired.load(std::memory_order_relaxed) != nullptr; }

void OrphanOtherThreadsRecordsInForkChild(TLSContext* own) noexcept {
    TLSContext* record = std::exchange(firstLive, nullptr);
    while (record != nullptr) {
        TLSContext* const next = record->nextLive;
        if (record == own) {
            record->previousLive = nullptr;
            record->nextLive = nullptr;
            firstLive = record;
        } else {
            record->nextLive = forkOrphans;
            forkOrphans = record;
        }
        record = next;
    }
}

void LockLiveRecordsForFork() noexcept { listLock.lock(); }

void UnlockLiveRecordsAfterFork() noexcept { listLock.unlock(); }

}  // namespace Nimbrel
