// Linux: the slot is a pthread key, whose destructor is the thread-end event.
// A key costs nothing of the dynamic loader's static TLS reserve, so the
// library loads however much of it other modules have taken, and a key
// deleted at unload is free for the next load. The library's initialisation
// and finalisation are load and unload; fork handlers registered at load
// are removed by the loader when the library is unloaded.
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "frame/entry.h"
#include "frame/init_order.h"
#include "platform/platform.h"

namespace Nimbrel::Platform {
namespace {

#if defined(NIMBREL_FAULT_NO_SLOT)
constexpr bool kSlotAllocFails = true;  // test builds: the platform has no slot left
#else
constexpr bool kSlotAllocFails = false;
#endif

// Test builds hold a thread up at one point, as a preempted one is held.
[[maybe_unused]] void HoldUpFor(std::chrono::microseconds time) {
    const auto until = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < until) {
    }
}

#if defined(NIMBREL_FAULT_SLOW_SLOT_READ)
// Now and then a slot read, for longer than an unload waits for reads under
// way.
constexpr unsigned kStalledReadEvery = 64;
std::atomic<unsigned> slotReads{0};  // a counter only: relaxed
void StallNowAndThen() {
    if (slotReads.fetch_add(1, std::memory_order_relaxed) % kStalledReadEvery == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
void ThreadEndBegins() {}
void UnloadBegins() {}
#elif defined(NIMBREL_FAULT_BRIEF_SLOT_READ_STALLS)
// Each slot read but the unloading thread's, for less than an unload waits
// for reads under way.
std::atomic<std::uintptr_t> unloadingThread{0};  // compared with one's own id only: relaxed
void StallNowAndThen() {
    if (unloadingThread.load(std::memory_order_relaxed) != CurrentThreadId()) {
        HoldUpFor(std::chrono::microseconds(30));
    }
}
void ThreadEndBegins() {}
void UnloadBegins() { unloadingThread.store(CurrentThreadId(), std::memory_order_relaxed); }
#elif defined(NIMBREL_FAULT_SLOW_THREAD_END)
// A thread end on its way in, before it is counted, for less than an unload
// waits for that.
void StallNowAndThen() {}
void ThreadEndBegins() { HoldUpFor(std::chrono::microseconds(30)); }
void UnloadBegins() {}
#else
void StallNowAndThen() {}
void ThreadEndBegins() {}
void UnloadBegins() {}
#endif

pthread_key_t allocatedKey;  // written by SlotAlloc before any thread can end with a value

// Thread ends inside the library's code, which unloading waits for.
// Sequentially consistent: the increment and the unload's load pair with the
// closing flag (see context_slot.cpp); the decrement also hands what the
// thread end did to the unload, before the library's memory goes.
std::atomic<int> threadEndsRunning{0};

// A moment, once the key is deleted, for a thread end that the platform had
// already set on its way here to be counted.
constexpr std::chrono::microseconds kThreadEndGrace{100};

// Runs on an ending thread whose value was set. The platform clears the value
// before it calls here; it is put back so that the record is found and
// destroyed through the slot like any other. The ended mark left then brings
// the platform back here in each later round of key destructors, where it is
// only put back. That is done by code that a race detector does not watch,
// as one may end its own state of the thread in the last round before this
// runs.
#if defined(__SANITIZE_THREAD__)
__attribute__((no_sanitize("thread")))
#endif
void OnThreadEnd(void* value) {
    ThreadEndBegins();
    threadEndsRunning.fetch_add(1, std::memory_order_seq_cst);
    pthread_setspecific(allocatedKey, value);
    if (reinterpret_cast<std::uintptr_t>(value) != kThreadEndedMark) {
        HandleEntryEvent(kThreadDetach);
    }
    threadEndsRunning.fetch_sub(1, std::memory_order_seq_cst);
}

void OnForkPrepare() { HandleForkEvent(ForkEvent::Prepare); }
void OnForkParent() { HandleForkEvent(ForkEvent::Parent); }

// Threads that were ending in the parent do not exist in the child, whose
// one thread is this one (so relaxed).
void OnForkChild() {
    threadEndsRunning.store(0, std::memory_order_relaxed);
    HandleForkEvent(ForkEvent::Child);
}

struct LoaderHooks {
    // Registration can fail only for want of memory; the library then works
    // as before, but a fork while another thread holds a store's lock leaves
    // that lock taken in the child.
    LoaderHooks() noexcept {
        HandleEntryEvent(kProcessAttach);
        pthread_atfork(&OnForkPrepare, &OnForkParent, &OnForkChild);
    }
    ~LoaderHooks() {
        UnloadBegins();
        HandleEntryEvent(kProcessDetach);
    }
    LoaderHooks(const LoaderHooks&) = delete;
    LoaderHooks& operator=(const LoaderHooks&) = delete;
};

NIMBREL_INIT_LOADER_HOOKS LoaderHooks loaderHooks;

}  // namespace

SlotIndex SlotAlloc() noexcept {
    if (kSlotAllocFails || pthread_key_create(&allocatedKey, &OnThreadEnd) != 0) {
        return kNoSlot;
    }
    return static_cast<SlotIndex>(allocatedKey);
}

// An index beyond the platform's keys reads as null.
void* SlotGet(SlotIndex slot) noexcept {
    StallNowAndThen();
    return pthread_getspecific(static_cast<pthread_key_t>(slot));
}

bool SlotSet(SlotIndex slot, void* value) noexcept {
    return pthread_setspecific(static_cast<pthread_key_t>(slot), value) == 0;
}

// Once the key is deleted no thread starts the library's thread-end code any
// more. What remains is a thread end that the platform set on its way before
// that and that takes longer than the grace to reach the count (one
// preempted in between), and the few instructions after the count.
void SlotFree(SlotIndex slot) noexcept {
    if (slot != kNoSlot) {
        pthread_key_delete(static_cast<pthread_key_t>(slot));
    }
    const auto counted = std::chrono::steady_clock::now() + kThreadEndGrace;
    while (std::chrono::steady_clock::now() < counted ||
           threadEndsRunning.load(std::memory_order_seq_cst) != 0) {
        std::this_thread::yield();
    }
}

std::uintptr_t CurrentThreadId() noexcept { return static_cast<std::uintptr_t>(pthread_self()); }

void ReleaseLock(std::recursive_mutex& lock) noexcept { pthread_mutex_destroy(lock.native_handle()); }

bool CallsMayFollowDetach() noexcept { return true; }

KeptErrorCode::KeptErrorCode() noexcept : savedErrno(errno), savedSystemError(0) {}

// Written back only when changed: a store to errno costs far more here than
// the load that avoids it.
KeptErrorCode::~KeptErrorCode() {
    if (errno != savedErrno) {
        errno = savedErrno;
    }
}

}  // namespace Nimbrel::Platform
