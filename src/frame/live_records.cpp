#include "frame/live_records.h"

#include <atomic>
#include <thread>

#include "frame/tls_context.h"

namespace Nimbrel {
namespace {

// A spin lock: held for a few stores, it needs no destruction and nothing
// from the platform, so it stays usable at the process's end and after fork.
std::atomic<bool> listLocked{false};
TLSContext* firstLive = nullptr;

void Lock() noexcept {
    while (listLocked.exchange(true, std::memory_order_acquire)) {
        std::this_thread::yield();
    }
}

void Unlock() noexcept { listLocked.store(false, std::memory_order_release); }

}  // namespace

void AddLiveRecord(TLSContext& record) noexcept {
    Lock();
    record.previousLive = nullptr;
    record.nextLive = firstLive;
    if (firstLive != nullptr) {
        firstLive->previousLive = &record;
    }
    firstLive = &record;
    Unlock();
}

void RemoveLiveRecord(TLSContext& record) noexcept {
    Lock();
    if (record.previousLive != nullptr) {
        record.previousLive->nextLive = record.nextLive;
    } else {
        firstLive = record.nextLive;
    }
    if (record.nextLive != nullptr) {
        record.nextLive->previousLive = record.previousLive;
    }
    Unlock();
}

void LockLiveRecordsForFork() noexcept { Lock(); }

void UnlockLiveRecordsAfterFork() noexcept { Unlock(); }

}  // namespace Nimbrel
