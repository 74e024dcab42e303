// SPDX-FileCopyrightText: 2026 The Nimbrel authors
// SPDX-License-Identifier: MIT
// Windows: the loader's DllMain delivers every event, and the slot is a
// thread-local storage index.
#include <pthread.h>
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "platform/loader_events.h"
#include "platform/platform.h"

namespace Nimbrel::Platform {

SlotIndex SlotAlloc() noexcept {
#if defined(NIMBREL_FAULT_NO_SLOT)
    return kNoSlot;  // test builds: the platform has no slot left
#else
    return TlsAlloc();  // TLS_OUT_OF_INDEXES is kNoSlot
#endif
}

const char* NoSlotExplanation() noexcept {
    return "nimbrel has no thread slot: the system had no thread-local storage index left when the library "
           "loaded";
}

// TlsGetValue clears the last-error value when it succeeds.
void* SlotGet(SlotIndex slot) noexcept {
    const DWORD lastError = GetLastError();
    void* value = TlsGetValue(slot);
    SetLastError(lastError);
    return value;
}

// A slot beyond the first 64 takes its thread's expansion array on the
// thread's first value there.
SlotSetResult SlotSet(SlotIndex slot, void* value) noexcept {
    if (TlsSetValue(slot, value) != FALSE) {
        return SlotSetResult::kSet;
    }
    return GetLastError() == ERROR_NOT_ENOUGH_MEMORY ? SlotSetResult::kNoMemory : SlotSetResult::kNoSlot;
}

// One process never sees two indexes of the library's at once, nor a thread
// detach that an earlier load's began.
std::uint64_t SlotGeneration() noexcept { return 0; }

// The loader runs thread detach under its lock, so none runs during an
// unload: there is nothing to wait for, and FreeLibrary needs no thread-end
// code kept mapped as Linux does.
void SlotStopThreadEnds(SlotIndex) noexcept {}

SlotIndex SlotRenewInForkChild(SlotIndex slot) noexcept { return slot; }  // no fork

void SlotFree(SlotIndex slot) noexcept { TlsFree(slot); }

// Asks nothing of the threads library, which makes a descriptor of its own
// for a thread it did not start when that thread's id is asked for there;
// late calls come from other DLLs' thread detach, on any kind of thread.
std::uintptr_t CurrentThreadId() noexcept { return GetCurrentThreadId(); }

std::uintptr_t CurrentSystemThreadId() noexcept { return GetCurrentThreadId(); }

namespace {

// A thread is told by its id and the low bits of its creation time, in
// 100-nanosecond ticks: ids come back, and one that comes back the same
// tick modulo 2^32 (seven minutes) hardly ever does.
std::uint64_t ThreadIdentity(HANDLE thread, DWORD id) noexcept {
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    GetThreadTimes(thread, &created, &exited, &kernel, &user);
    return (std::uint64_t{created.dwLowDateTime} << 32) | id;
}

// A thread that has ended can still be opened while a handle to it is open
// somewhere; one whose id no longer names a thread cannot.
bool HolderEnded(std::uint64_t holder) noexcept {
    const auto id = static_cast<DWORD>(holder);
    HANDLE thread = OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (thread == nullptr) {
        return GetLastError() == ERROR_INVALID_PARAMETER;
    }
    const bool ended =
        ThreadIdentity(thread, id) != holder || WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return ended;
}

// No lock: at the process's end other threads stop wherever they stand,
// and a late call comes after that, from another DLL's detach.
std::atomic<std::uint64_t> lateHolders[kLateSetCount]{};

}  // namespace

LateHold HoldLateSet(std::uintptr_t set) noexcept {
    std::atomic<std::uint64_t>& holder = lateHolders[set];
    const std::uint64_t self = ThreadIdentity(GetCurrentThread(), GetCurrentThreadId());
    std::uint64_t seen = holder.load(std::memory_order_acquire);
    if (seen == self) {
        return LateHold::kHeldByCaller;
    }
    if ((seen == 0 || HolderEnded(seen)) &&
        holder.compare_exchange_strong(seen, self, std::memory_order_acquire)) {
        return LateHold::kWon;
    }
    return LateHold::kHeldByAnother;
}

// A yield: the scheduler raises a thread that has long been ready and not
// run, so a waiter of higher priority does not keep a holder off for good.
void WaitWhileEquals(std::atomic<std::uint32_t>& word, std::uint32_t seen) noexcept {
    if (word.load(std::memory_order_relaxed) == seen) {
        SwitchToThread();
    }
}

void WakeOneWaiter(std::atomic<std::uint32_t>&) noexcept {}

void ReleaseLock(std::recursive_mutex& lock) noexcept { pthread_mutex_destroy(lock.native_handle()); }

bool ThreadEndsMayOverlapUnload() noexcept { return false; }

bool CallsMayFollowDetach() noexcept { return false; }

// FreeLibrary frees them at detach itself.
void KeepRecordsForLaterLoad(const char*, void*) noexcept {}
void* RecordsOfEarlierLoad(const char*) noexcept { return nullptr; }

ThreadErrorCodes CurrentErrorCodes() noexcept { return ThreadErrorCodes{}; }

KeptErrorCode::KeptErrorCode(ThreadErrorCodes) noexcept
    : savedErrno(errno), savedSystemError(GetLastError()) {}

KeptErrorCode::~KeptErrorCode() {
    errno = savedErrno;
    SetLastError(savedSystemError);
}

}  // namespace Nimbrel::Platform

// The runtime's support for native thread-local variables is left out of the
// link (the library has none): its loader callbacks run before the entry
// point at every event, the end of the process included, where they would
// still delete a critical section of the runtime's and free its debug data.
// Defining here the one symbol of it that the runtime's DLL start-up refers
// to, as "no callback", keeps it out.
extern "C" {
extern const PIMAGE_TLS_CALLBACK __dyn_tls_init_callback;
const PIMAGE_TLS_CALLBACK __dyn_tls_init_callback = nullptr;
}

// The runtime's own DLL entry: it builds the runtime's state of the DLL and
// the library's static objects before it calls DllMain with process attach,
// and after DllMain with process detach it runs the DLL's atexit table under
// the runtime's lock and frees it.
extern "C" BOOL WINAPI DllMainCRTStartup(HANDLE instance, DWORD reason, LPVOID reserved);

// The DLL's entry point. A process detach with a reserved pointer means the
// process is ending, its other threads already stopped wherever they stood,
// perhaps inside the heap or holding a lock: the DLL then returns at once,
// the runtime's teardown included, and the process's end takes everything.
// Every other event, FreeLibrary's detach among them, goes through the
// runtime's entry in full.
extern "C" BOOL WINAPI NimbrelDllEntry(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr) {
        return TRUE;
    }
    return DllMainCRTStartup(instance, reason, reserved);
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) { return Nimbrel::HandleEntryEvent(reason); }
