#include "frame/live_records.h"

#include <atomic>
#include <thread>

#include "frame/forking_thread.h"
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

// The list's lock for one change. The forking thread holds it through a fork,
// and another module's fork handler may make a record on it meanwhile.
class ListChange {
public:
    ListChange() noexcept : locked(!OnForkingThread()) {
        if (locked) {
            Lock();
        }
    }
    ~ListChange() {
        if (locked) {
            Unlock();
        }
    }
    ListChange(const ListChange&) = delete;
    ListChange& operator=(const ListChange&) = delete;

private:
    const bool locked;
};

}  // namespace

void AddLiveRecord(TLSContext& record) noexcept {
    const ListChange change;
    record.previousLive = nullptr;
    record.nextLive = firstLive;
    if (firstLive != nullptr) {
        firstLive->previousLive = &record;
    }
    firstLive = &record;
}

void RemoveLiveRecord(TLSContext& record) noexcept {
    const ListChange change;
    if (record.previousLive != nullptr) {
        record.previousLive->nextLive = record.nextLive;
    } else {
        firstLive = record.nextLive;
    }
    if (record.nextLive != nullptr) {
        record.nextLive->previousLive = record.previousLive;
    }
}

void LockLiveRecordsForFork() noexcept { Lock(); }

void UnlockLiveRecordsAfterFork() noexcept { Unlock(); }

}  // namespace Nimbrel
