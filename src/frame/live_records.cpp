// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
#include "frame/live_records.h"

#include <atomic>
#include <thread>

#include "frame/forking_thread.h"
#include "frame/tls_context.h"

namespace Nimbrel {
namespace {

// A spin lock: held for a few stores, it needs no destruction and nothing
// from the platform, so it stays usable at the process's end and after fork.
// Acquire on taking and release on letting go order the list's changes
// inside the lock against those of the previous holder. A word, not a bool:
// every 64-bit target exchanges a word natively, while RISC-V has no
// one-byte exchange and would need libatomic for it.
class SpinLock {
public:
    void lock() noexcept {
        while (locked.exchange(1, std::memory_order_acquire) != 0) {
            std::this_thread::yield();
        }
    }
    void unlock() noexcept { locked.store(0, std::memory_order_release); }

private:
    std::atomic<unsigned> locked{0};
};

SpinLock listLock;
TLSContext* firstLive = nullptr;

// The forking thread holds the list's lock through a fork, and another
// module's fork handler may make a record on it meanwhile.
using ListChange = LockUnlessForking<SpinLock>;

}  // namespace

void AddLiveRecord(TLSContext& record) noexcept {
    const ListChange change(listLock);
    record.previousLive = nullptr;
    record.nextLive = firstLive;
    if (firstLive != nullptr) {
        firstLive->previousLive = &record;
    }
    firstLive = &record;
}

void RemoveLiveRecord(TLSContext& record) noexcept {
    const ListChange change(listLock);
    if (record.previousLive != nullptr) {
        record.previousLive->nextLive = record.nextLive;
    } else {
        firstLive = record.nextLive;
    }
    if (record.nextLive != nullptr) {
        record.nextLive->previousLive = record.previousLive;
    }
}

void LockLiveRecordsForFork() noexcept { listLock.lock(); }

void UnlockLiveRecordsAfterFork() noexcept { listLock.unlock(); }

}  // namespace Nimbrel
