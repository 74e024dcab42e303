// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Linux: the slot is a pthread key, whose destructor is the thread-end event.
// That destructor is the thread-end entry's (linux_thread_end.h), in a shared
// object that is never unloaded, and calls the handler here while the library
// is loaded. A key costs nothing of the dynamic loader's static TLS reserve,
// so the library loads however much of it other modules have taken, and a
// key deleted at unload is free for the next load. The library's initialisation
// and finalisation are load and unload; fork handlers registered at load
// are removed by the loader when the library is unloaded.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/init_order.h"
#include "platform/linux_futex.h"
#include "platform/linux_thread_end.h"
#include "platform/loader_events.h"
#include "platform/platform.h"
#if defined(NIMBREL_FAULT_HOLD_IN_THREAD_END)
# include "platform/test_gate.h"
#endif

namespace Nimbrel::Platform {
namespace {

#if defined(NIMBREL_FAULT_NO_SLOT)
constexpr bool kSlotAllocFails = true;  // test builds: the platform has no slot left
#else
constexpr bool kSlotAllocFails = false;
#endif

#if defined(NIMBREL_FAULT_SLOT_SET_NO_MEMORY)
constexpr bool kSlotSetHasNoMemory = true;  // test builds: a record's slot value finds no memory
#else
constexpr bool kSlotSetHasNoMemory = false;
#endif

#if defined(NIMBREL_FAULT_SLOW_SLOT_READ)
// Now and then a slot read, for a millisecond: an exit then often finds one
// under way.
constexpr unsigned kStalledReadEvery = 64;
std::atomic<unsigned> slotReads{0};  // a counter only: relaxed
void StallNowAndThen() {
    if (slotReads.fetch_add(1, std::memory_order_relaxed) % kStalledReadEvery == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
#else
void StallNowAndThen() {}
#endif

#if defined(NIMBREL_FAULT_HOLD_IN_THREAD_END)
// A thread end inside the library, just after its slot read, for far longer
// than an unload takes; or, where the test program has a gate of this name,
// for as long as the program keeps it closed.
TestGate* const testGate = FindTestGate("NimbrelTestThreadEndGate");

void HoldThreadEnd() {
    if (WaitAtTestGate(testGate)) {
        return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
    while (std::chrono::steady_clock::now() < until) {
    }
}
#else
void HoldThreadEnd() {}
#endif

NimbrelThreadEndKey allocatedKey;  // written by SlotAlloc before any thread can end with a value

// Runs on an ending thread whose value was set, called from the thread-end
// entry, which counts the call so that an unload waits for it. The platform
// clears the value before it calls; it is put back so that the record is
// found and destroyed through the slot like any other. The ended mark left
// then brings the platform back here in each later round of key destructors,
// where it is only put back. A value still set, or a record another load
// made, means the call was held up across an unload and a reload and comes
// for an earlier load's key: it is left alone. That is done by code that a
// race detector does not watch, as one may end its own state of the thread
// in the last round before this runs.
#if defined(__SANITIZE_THREAD__)
__attribute__((no_sanitize("thread")))
#endif
void OnThreadEnd(void* value) {
    const bool slotEmpty = pthread_getspecific(allocatedKey.key) == nullptr;
    HoldThreadEnd();
    if (!slotEmpty || !SlotValueOfThisLoad(value)) {
        return;
    }
    pthread_setspecific(allocatedKey.key, value);
    if (!IsThreadEndedMark(reinterpret_cast<std::uintptr_t>(value))) {
        HandleEntryEvent(kThreadDetach);
    }
}

void OnForkPrepare() { HandleForkEvent(ForkEvent::Prepare); }
void OnForkParent() { HandleForkEvent(ForkEvent::Parent); }

void OnForkChild() { HandleForkEvent(ForkEvent::Child); }

struct LoaderHooks {
    // Registration can fail only for want of memory; the library then works
    // as before, but a fork while another thread holds a store's lock leaves
    // that lock taken in the child.
    LoaderHooks() noexcept {
        HandleEntryEvent(kProcessAttach);
        pthread_atfork(&OnForkPrepare, &OnForkParent, &OnForkChild);
    }
    ~LoaderHooks() { HandleEntryEvent(kProcessDetach); }
    LoaderHooks(const LoaderHooks&) = delete;
    LoaderHooks& operator=(const LoaderHooks&) = delete;
};

NIMBREL_INIT_LOADER_HOOKS LoaderHooks loaderHooks;

}  // namespace

SlotIndex SlotAlloc() noexcept {
    if (kSlotAllocFails || NimbrelThreadEndOpen(&OnThreadEnd, &allocatedKey) != 0) {
        return kNoSlot;
    }
    return static_cast<SlotIndex>(allocatedKey.key);
}

static_assert(NIMBREL_THREAD_END_CLIENTS == 64, "the explanation names the thread-end entry's limit");
const char* NoSlotExplanation() noexcept {
    return "nimbrel has no thread slot: at most 64 copies of the library can be loaded at once, and the "
           "system had no thread key left if fewer were";
}

// An index beyond the platform's keys reads as null.
void* SlotGet(SlotIndex slot) noexcept {
    StallNowAndThen();
    return pthread_getspecific(static_cast<pthread_key_t>(slot));
}

SlotSetResult SlotSet(SlotIndex slot, void* value) noexcept {
    if (kSlotSetHasNoMemory && value != nullptr &&
        !IsThreadEndedMark(reinterpret_cast<std::uintptr_t>(value))) {
        return SlotSetResult::kNoMemory;
    }
    switch (pthread_setspecific(static_cast<pthread_key_t>(slot), value)) {
    case 0: return SlotSetResult::kSet;
    case ENOMEM: return SlotSetResult::kNoMemory;
    default: return SlotSetResult::kNoSlot;
    }
}

std::uint64_t SlotGeneration() noexcept { return allocatedKey.generation; }

SlotIndex SlotRenewInForkChild(SlotIndex slot) noexcept {
    if (slot == kNoSlot) {
        return kNoSlot;
    }
    const int saved = errno;
    const bool renewed = NimbrelThreadEndRenewInChild(&allocatedKey) == 0;
    errno = saved;
    return renewed ? static_cast<SlotIndex>(allocatedKey.key) : kNoSlot;
}

// The wait is exact: a thread end counted before the handler went is waited
// for however long it is held up, and one counted after it runs only the
// thread-end entry's code, which stays mapped.
void SlotStopThreadEnds(SlotIndex slot) noexcept {
    if (slot != kNoSlot) {
        NimbrelThreadEndClose(&allocatedKey);
    }
}

void SlotFree(SlotIndex slot) noexcept {
    if (slot != kNoSlot) {
        NimbrelThreadEndFree(&allocatedKey);
    }
}

std::uintptr_t CurrentThreadId() noexcept { return static_cast<std::uintptr_t>(pthread_self()); }

std::uintptr_t CurrentSystemThreadId() noexcept { return static_cast<std::uintptr_t>(gettid()); }

static_assert(kLateSetCount == NIMBREL_THREAD_END_LATE_SETS);

// The thread-end entry keeps the holds: the C library links a held one into
// its holder's list of robust mutexes, which must not reach into a copy
// that has been unloaded.
LateHold HoldLateSet(std::uintptr_t set) noexcept {
    switch (NimbrelThreadEndHoldLateSet(static_cast<unsigned>(set))) {
    case NIMBREL_LATE_HOLD_WON: return LateHold::kWon;
    case NIMBREL_LATE_HOLD_OWN: return LateHold::kHeldByCaller;
    default: return LateHold::kHeldByAnother;
    }
}

void WaitWhileEquals(std::atomic<std::uint32_t>& word, std::uint32_t seen) noexcept { FutexWait(word, seen); }

void WakeOneWaiter(std::atomic<std::uint32_t>& word) noexcept { FutexWakeOne(word); }

void ReleaseLock(std::recursive_mutex& lock) noexcept { pthread_mutex_destroy(lock.native_handle()); }

bool ThreadEndsMayOverlapUnload() noexcept { return true; }

// The teardown runs as an exit handler of the library's at dlclose and at
// exit() alike, and at exit the C library runs those of a library loaded
// with the program from its own finaliser, before any exit handler that the
// library could have registered: nothing there tells the two apart.
bool CallsMayFollowDetach() noexcept { return true; }

// The entry keeps them, with an address of this copy's code: the next copy
// frees them once this one's code is gone, when no thread can be inside it
// and its key, deleted at its unload, reaches no record.
void KeepRecordsForLaterLoad(const char* build, void* records) noexcept {
    NimbrelThreadEndHandOver(build, records, reinterpret_cast<const void*>(&SlotAlloc));
}

void* RecordsOfEarlierLoad(const char* build) noexcept {
    return NimbrelThreadEndTakeHandedOver(build, reinterpret_cast<const void*>(&SlotAlloc));
}

ThreadErrorCodes CurrentErrorCodes() noexcept { return ThreadErrorCodes{&errno}; }

}  // namespace Nimbrel::Platform
