// Windows: the loader's DllMain delivers every event, and the slot is a
// thread-local storage index.
#include <windows.h>

#include <cerrno>

#include "frame/entry.h"
#include "platform/platform.h"

namespace Nimbrel::Platform {

SlotIndex SlotAlloc() noexcept {
#if defined(NIMBREL_FAULT_NO_SLOT)
    return kNoSlot;  // test builds: the platform has no slot left
#else
    return TlsAlloc();  // TLS_OUT_OF_INDEXES is kNoSlot
#endif
}

// TlsGetValue clears the last-error value when it succeeds.
void* SlotGet(SlotIndex slot) noexcept {
    const DWORD lastError = GetLastError();
    void* value = TlsGetValue(slot);
    SetLastError(lastError);
    return value;
}

bool SlotSet(SlotIndex slot, void* value) noexcept { return TlsSetValue(slot, value) != FALSE; }

// The loader runs thread detach under its lock, so none runs during an unload.
void SlotFree(SlotIndex slot) noexcept { TlsFree(slot); }

// Asks nothing of the threads library, which makes a descriptor of its own
// for a thread it did not start when that thread's id is asked for there;
// late calls come from other DLLs' thread detach, on any kind of thread.
std::uintptr_t CurrentThreadId() noexcept { return GetCurrentThreadId(); }

bool CallsMayFollowDetach() noexcept { return false; }

KeptErrorCode::KeptErrorCode() noexcept : savedErrno(errno), savedSystemError(GetLastError()) {}

KeptErrorCode::~KeptErrorCode() {
    errno = savedErrno;
    SetLastError(savedSystemError);
}

}  // namespace Nimbrel::Platform

// The runtime has built the library's static objects before process attach
// and tears them down after process detach. A process detach with a reserved
// pointer means the process is ending, its other threads already stopped.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    return Nimbrel::HandleEntryEvent(reason, reason == DLL_PROCESS_DETACH && reserved != nullptr);
}
