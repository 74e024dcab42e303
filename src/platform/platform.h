// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// What the library needs from its platform. Exactly one implementation is
// compiled in per platform: linux.cpp or windows.cpp. Each also delivers the
// loader events to HandleEntryEvent (loader_events.h): process attach after
// the library's static objects are built, process detach before they are
// torn down, and thread detach on every thread that ends while the library is
// loaded and has set a value in the slot, where SlotValueOfThisLoad holds
// for the value the thread held. Where the platform forks, it delivers the
// fork events to HandleForkEvent.
#ifndef NIMBREL_PLATFORM_PLATFORM_H
#define NIMBREL_PLATFORM_PLATFORM_H

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace Nimbrel::Platform {

using SlotIndex = std::uint32_t;

// The index a failed allocation yields, and the one the library holds once
// it has freed its slot. Neither is ever a real slot: reading either gives
// null and storing into either does not take hold.
inline constexpr SlotIndex kNoSlot = 0xFFFFFFFFu;
inline constexpr SlotIndex kClosedSlot = 0xFFFFFFFEu;

// The slot values the library leaves on a thread whose end has run, so that
// later calls there know it (frame/ended_mark.h makes them): numbers from 1
// to kLastThreadEndedMark, never an address, as neither platform maps
// anything in the lowest 64 KiB. The platform's thread-end event puts them
// back untouched in every later round of thread-end calls.
inline constexpr std::uintptr_t kLastThreadEndedMark = 0xFFFF;

inline bool IsThreadEndedMark(std::uintptr_t value) noexcept {
    return value != 0 && value <= kLastThreadEndedMark;
}

// How many late scratch sets the pool has (frame/late_buffers.cpp).
inline constexpr std::uintptr_t kLateSetCount = 128;

// Reserves a slot whose value is null on every thread, or returns kNoSlot.
// The library holds one slot at a time.
SlotIndex SlotAlloc() noexcept;

// Why SlotAlloc can have given no slot, for the failure of a call that
// needs one.
const char* NoSlotExplanation() noexcept;

// The calling thread's value in the slot; null if it never set one or the
// index is unusable. Does not allocate and leaves the caller's error codes
// alone.
void* SlotGet(SlotIndex slot) noexcept;

// Sets the calling thread's value, or says why the value did not take hold:
// the platform had no memory for it (a thread's first value in a slot beyond
// those every thread has room for, on both platforms), or the index is no
// slot.
enum class SlotSetResult { kSet, kNoMemory, kNoSlot };
SlotSetResult SlotSet(SlotIndex slot, void* value) noexcept;

// A number that tells the slot from every slot an earlier load of the library
// held in this process.
std::uint64_t SlotGeneration() noexcept;

// Stops the thread-end events of the slot, and returns once none is running
// the library's code on another thread: one already under way finishes
// first, however long it is held up; one that comes later runs none of it.
// The slot itself stays usable.
void SlotStopThreadEnds(SlotIndex slot) noexcept;

// In a fork child, on its one thread: the slot's values of the parent's
// other threads, which the C library may leave in the descriptors it gives
// new threads, are given up, and the calling thread's is kept (unless the
// platform has no memory for it). Returns the slot to use from now on:
// kNoSlot where none could be had again.
SlotIndex SlotRenewInForkChild(SlotIndex slot) noexcept;

// Releases the slot once its thread-end events are stopped. Threads that
// still hold a value are not told.
void SlotFree(SlotIndex slot) noexcept;

// The calling thread's id: never 0, and unique among the threads that are
// running. Found without allocating, also on a thread that is ending.
std::uintptr_t CurrentThreadId() noexcept;

// The system's own id of the calling thread, which it gives to no other
// thread while this one lives: never 0, found without allocating, also on a
// thread that is ending. May cost a system call.
std::uintptr_t CurrentSystemThreadId() noexcept;

// A late set is held by one thread at a time, for as long as that thread
// lives; the system itself tells that a holder has ended, not a thread id
// that it may give out again.
enum class LateHold { kWon, kHeldByCaller, kHeldByAnother };

// Holds late set `set` for the calling thread if nobody holds it or its
// holder has ended (kWon). In a fork child nobody holds any. Allocates
// nothing, may cost system calls, and leaves the caller's error codes to the
// caller to keep.
LateHold HoldLateSet(std::uintptr_t set) noexcept;

// Whether a thread end can run while another thread unloads the library and
// waits for it: on Linux it can; the Windows loader runs thread detach and
// FreeLibrary's detach under its own lock, one after the other.
bool ThreadEndsMayOverlapUnload() noexcept;

// Where records of threads still running cannot be freed at detach (calls
// may follow it): keeps `records` for a later load of the same `build`,
// which frees them once nothing can reach them. Allocates nothing; records
// that cannot be kept are lost.
void KeepRecordsForLaterLoad(const char* build, void* records) noexcept;

// Records that an earlier load of `build` kept and that no thread can reach
// any more, one list at a time; null once there are none.
void* RecordsOfEarlierLoad(const char* build) noexcept;

// Whether a call can still come after process detach. On Linux the end of
// the process runs the same detach as an unload, while other threads may
// still be calling; on Windows detach is either FreeLibrary, after which the
// code is gone, or the end of the process with its other threads stopped.
bool CallsMayFollowDetach() noexcept;

// The wait and the wake of a lock word, for a lock that needs nothing from
// the platform to be made or destroyed. The waiter gives its CPU up while
// the word holds `seen` (on Linux it sleeps, so that a holder of lower
// priority on the same CPU runs); it may return early.
void WaitWhileEquals(std::atomic<std::uint32_t>& word, std::uint32_t seen) noexcept;
void WakeOneWaiter(std::atomic<std::uint32_t>& word) noexcept;

// Gives back what the platform holds for a lock that is not used again. The
// standard recursive mutex's destructor does not where the mutex can be
// initialised statically, as with GCC on both platforms; on Windows a lock
// that was ever contended holds an event handle.
void ReleaseLock(std::recursive_mutex& lock) noexcept;

// Where the calling thread's error codes are, found once on the thread and
// right for the thread's whole life, so that its record can keep it and the
// record's operations need not look for it again. On Linux, errno's address,
// which a shared object can only learn through a call. On Windows nothing is
// kept: errno lives in the C runtime's data of the thread, which the
// runtime's own thread detach may free before the library's runs.
// A default one is not known yet: KeptErrorCode then finds the codes itself.
struct ThreadErrorCodes {
#if !defined(_WIN32)
    int* errnoLocation = nullptr;
#endif
};

// The calling thread's. Allocates nothing.
ThreadErrorCodes CurrentErrorCodes() noexcept;

// Saves the calling thread's error codes (errno, and on Windows the
// last-error value) and puts them back when it goes, so that an operation
// leaves its caller's error codes as it found them whatever the allocator
// and the system calls underneath did to them.
class KeptErrorCode {
public:
    KeptErrorCode() noexcept : KeptErrorCode(ThreadErrorCodes{}) {}
    // `codes` are the calling thread's, or not known yet.
    explicit KeptErrorCode(ThreadErrorCodes codes) noexcept;
    ~KeptErrorCode();
    KeptErrorCode(const KeptErrorCode&) = delete;
    KeptErrorCode& operator=(const KeptErrorCode&) = delete;

private:
#if defined(_WIN32)
    int savedErrno;
    std::uint32_t savedSystemError;  // the last-error value
#else
    int* errnoLocation;
    int savedErrno;
#endif
};

#if !defined(_WIN32)
// Inline, so that the compiler sees the object whole and keeps it in
// registers: an object it must keep in memory makes the function that holds
// it pay for a stack guard.
inline KeptErrorCode::KeptErrorCode(ThreadErrorCodes codes) noexcept
    : errnoLocation(codes.errnoLocation != nullptr ? codes.errnoLocation : &errno),
      savedErrno(*errnoLocation) {}

// Written back only when changed: a store to errno costs far more here than
// the load that avoids it.
inline KeptErrorCode::~KeptErrorCode() {
    if (*errnoLocation != savedErrno) {
        *errnoLocation = savedErrno;
    }
}
#endif

}  // namespace Nimbrel::Platform

#endif  // NIMBREL_PLATFORM_PLATFORM_H
